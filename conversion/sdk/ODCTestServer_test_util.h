// The server side of the on-device measurement host for tests: GET /odm/config, POST /odm/psm
// (answered by the private-membership test server over our crypto primitives, the request read by
// libprotobuf) and POST /odm/validate (the matched values read by libprotobuf). Each step can be
// scripted to fail a number of times first. Thread-safe: the local server answers on its threads.
#ifndef CONVERSION_SDK_ODCTESTSERVER_TEST_UTIL_H_
#define CONVERSION_SDK_ODCTESTSERVER_TEST_UTIL_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "conversion/odm/on_device_measurement_v2_client.h"
#include "conversion/psm/PSMTestServer_test_util.h"
#include "nlohmann/json.hpp"
#include "psm.pb.h"
#include "tests/support/http_server.h"

namespace odc_test {

class ODCTestServer {
 public:
  ODCTestServer(std::string bundleID, std::string matchValue) : bundleID_(std::move(bundleID)) {
    const std::string id = "matching-id-bytes";
    matchingID_ = absl::WebSafeBase64Escape(id);
    psm::OdmResponseUnencryptedMetadata metadata;
    metadata.set_rank(1);
    metadata.set_kind(1);
    psm_.add(id, ads::conversion_tracking::app_conversion::odm::HashMatchingId(id, date_, bundleID_), matchValue,
             {metadata.SerializeAsString(), "key", std::nullopt});
  }

  // Answers with `status` and `body` the next `times` requests of the path.
  void failNext(const std::string& path, int times, int status = 500, std::string body = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < times; ++i) failures_[path].push_back({status, body});
  }
  void setConfig(nlohmann::json config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(config);
  }
  // The matched values of the validation requests, decoded by libprotobuf.
  std::vector<std::vector<std::string>> validatedValues() {
    std::lock_guard<std::mutex> lock(mutex_);
    return validated_;
  }

  vlx::test::HttpResponse answer(const vlx::test::HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queued = failures_[request.path];
    if (!queued.empty()) {
      auto [status, body] = queued.front();
      queued.erase(queued.begin());
      return vlx::test::HttpResponse::withStatus(status, body);
    }
    if (request.path == "/odm/config") return vlx::test::HttpResponse::withStatus(200, config().dump());
    if (request.path == "/odm/psm") {
      auto answer = psm_.answerBody(request.body);
      return answer ? vlx::test::HttpResponse::withStatus(200, *answer) : vlx::test::HttpResponse::withStatus(400);
    }
    if (request.path == "/odm/validate") {
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      std::string bytes;
      psm::MVs mvs;
      if (!body.is_object() || !body["mvs"].is_string() ||
          !absl::WebSafeBase64Unescape(body["mvs"].get<std::string>(), &bytes) || !mvs.ParseFromString(bytes)) {
        return vlx::test::HttpResponse::withStatus(400);
      }
      validated_.emplace_back(mvs.odm2_values().begin(), mvs.odm2_values().end());
      return vlx::test::HttpResponse::withStatus(200, R"({"mv_tovk":"TOVK-1","mv_aaps":"AAPS-1"})");
    }
    return vlx::test::HttpResponse::withStatus(404);
  }

  nlohmann::json config() const {
    if (!config_.is_null()) return config_;
    return {{"matching_id", matchingID_}, {"bucketed_date", date_}, {"prefix_length", 6}, {"extension_data", "ext"}};
  }

 private:
  std::mutex mutex_;
  std::string bundleID_;
  std::string matchingID_;
  std::string date_ = "2026-01-01";
  nlohmann::json config_;
  PSMTestServer psm_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> failures_;
  std::vector<std::vector<std::string>> validated_;
};

}  // namespace odc_test

#endif  // CONVERSION_SDK_ODCTESTSERVER_TEST_UTIL_H_
