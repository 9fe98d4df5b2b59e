// CAPPlugin: the base class of every web-bridge plugin, and the plugin's method table.
//
// A plugin names itself (identifier, jsName: the web layer reaches it under jsName) and lists its
// methods (pluginMethods: name and return type "promise", "callback" or "none"). The bridge
// delivers a call of a listed name to invoke(), which a plugin overrides to run its instance
// method of that name; invoke() answers false for a name it has no method for.
//
// The base class serves the listener methods every plugin has:
//   addListener {"eventName"}      keeps the call (no answer); each event of that name goes back
//                                  on its callback ID; when it is the event's first listener,
//                                  events retained for that name are delivered to it, in order;
//   removeListener {"eventName", "callbackId"}   drops that listener (no answer);
//   removeAllListeners             drops every listener of the plugin and resolves.
// notifyListeners(name, data, retainUntilConsumed) sends the event to every listener of the
// name; with no listener and retainUntilConsumed it keeps the event for the first listener
// (at most kCAPMaxRetainedEvents per name: the oldest is dropped first, with a printed line
// naming the plugin and the event). A plugin keeps at most kCAPMaxListeners listeners; a further
// addListener is refused with an error.
// All of this is thread-safe, and events go out exactly as the listeners stand: the listener
// list is read and the events sent under one lock, so the retained events reach a first
// listener before any newer event, and once removeListener or removeAllListeners has returned,
// no event reaches a listener it removed. The lock is the plugin's own; sending a result takes
// only the output's lock, never a plugin's.
#ifndef PLATFORM_CAPACITOR_CAPPLUGIN_H_
#define PLATFORM_CAPACITOR_CAPPLUGIN_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capacitor/CAPPluginCall.h"
#include "platform/foundation/object.h"

class CAPBridge;

inline constexpr const char* kCAPReturnTypePromise = "promise";
inline constexpr const char* kCAPReturnTypeCallback = "callback";
inline constexpr const char* kCAPReturnTypeNone = "none";

inline constexpr size_t kCAPMaxListeners = 1024;
inline constexpr size_t kCAPMaxRetainedEvents = 64;

struct CAPPluginMethod {
  CAPPluginMethod(std::string name, std::string returnType) : name(std::move(name)), returnType(std::move(returnType)) {}
  std::string name;
  std::string returnType;
};

class CAPPlugin : public platform::Instance, public std::enable_shared_from_this<CAPPlugin> {
 public:
  ~CAPPlugin() override = default;

  // ---- CAPBridgedPlugin ----
  virtual std::string identifier() const = 0;
  virtual std::string jsName() const = 0;
  virtual std::vector<CAPPluginMethod> pluginMethods() const = 0;

  // Called once by the bridge after the plugin joined it.
  virtual void load() {}
  // Runs the method `methodName` with the call; false when the plugin has no such method.
  virtual bool invoke(const std::string& methodName, const std::shared_ptr<CAPPluginCall>& call);

  // The bridge the plugin belongs to (null before it joined one, or once the bridge is gone).
  std::shared_ptr<CAPBridge> bridge() const { return bridge_.lock(); }
  void setBridge(const std::shared_ptr<CAPBridge>& bridge) { bridge_ = bridge; }

  // ---- Listeners ----
  void addListener(const std::shared_ptr<CAPPluginCall>& call);
  void removeListener(const std::shared_ptr<CAPPluginCall>& call);
  void removeAllListeners(const std::shared_ptr<CAPPluginCall>& call);
  void notifyListeners(const std::string& eventName, const platform::Dictionary& data,
                       bool retainUntilConsumed = false);
  bool hasListeners(const std::string& eventName) const;

  std::string className() const override { return "CAPPlugin"; }

 private:
  std::weak_ptr<CAPBridge> bridge_;
  mutable std::mutex mutex_;
  // Event name to its listener calls, in the order they were added.
  std::map<std::string, std::vector<std::shared_ptr<CAPPluginCall>>> listeners_;
  size_t listenerCount_ = 0;
  std::map<std::string, std::vector<platform::Dictionary>> retained_;
};

#endif  // PLATFORM_CAPACITOR_CAPPLUGIN_H_
