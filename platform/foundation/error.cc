#include "platform/foundation/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {

namespace {

const std::string* stringFor(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.asString();
}

// Demangled name of a symbol as one word: the parameter list of the function (with any
// qualifiers after it) is dropped and remaining white space removed, so that every frame line
// splits into the platform's fields "index image address symbol + offset".
std::string symbolWord(const std::string& mangled) {
  std::string name = mangled;
  int status = -1;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled) {
    name = demangled;
    // Find the parameter list that closes the name: the parenthesised group ending at the last
    // ')' (qualifiers such as " const" or " &" may follow it).
    size_t close = name.rfind(')');
    if (close != std::string::npos) {
      int depth = 0;
      for (size_t i = close + 1; i-- > 0;) {
        if (name[i] == ')') {
          ++depth;
        } else if (name[i] == '(' && --depth == 0) {
          if (i > 0) name.erase(i);
          break;
        }
      }
    }
  }
  free(demangled);
  std::string word;
  for (char c : name) {
    if (c != ' ' && c != '\t') word += c;
  }
  return word.empty() ? "???" : word;
}

// One frame in the platform's layout, from a line of backtrace_symbols
// ("/path/image(mangled+0x1f) [0x55...]", "/path/image(+0x1f) [0x55...]" or "/path/image [0x55...]").
std::string frameLine(int index, void* address, const char* raw) {
  std::string_view line(raw ? raw : "");
  std::string image = "???";
  std::string symbol;
  uintptr_t addr = reinterpret_cast<uintptr_t>(address);
  uintptr_t offset = 0;

  size_t open = line.find('(');
  size_t pathEnd = open != std::string_view::npos ? open : line.find(" [");
  std::string_view path = line.substr(0, pathEnd == std::string_view::npos ? line.size() : pathEnd);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (!path.empty()) image = std::string(path);

  if (open != std::string_view::npos) {
    size_t close = line.find(')', open);
    std::string_view inside = line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    size_t plus = inside.rfind('+');
    std::string_view name = inside.substr(0, plus);
    if (plus != std::string_view::npos) {
      offset = static_cast<uintptr_t>(strtoull(std::string(inside.substr(plus + 1)).c_str(), nullptr, 16));
    }
    if (!name.empty()) symbol = symbolWord(std::string(name));
  }
  char buf[96];
  if (symbol.empty()) {
    // No symbol: the platform shows the image's load address and the offset into the image.
    snprintf(buf, sizeof buf, "0x%" PRIxPTR, addr - offset);
    symbol = buf;
  }
  snprintf(buf, sizeof buf, "%-4d%-35s 0x%016" PRIxPTR " ", index, image.c_str(), addr);
  return buf + symbol + " + " + std::to_string(offset);
}

// Frames of the current stack, starting at the frame that returns to `caller` (the function that
// asked), or just below this function when that frame is not found.
__attribute__((noinline)) std::vector<std::string> captureStack(void* caller, int maxFrames) {
  if (maxFrames <= 0) return {};
  constexpr int kMaxDepth = 256;
  void* frames[kMaxDepth];
  int count = backtrace(frames, kMaxDepth);
  int start = 1;
  for (int i = 1; i < count; ++i) {
    if (frames[i] == caller) {
      start = i;
      break;
    }
  }
  std::vector<std::string> result;
  if (count <= start) return result;
  char** symbols = backtrace_symbols(frames + start, count - start);
  for (int i = start; i < count && static_cast<int>(result.size()) < maxFrames; ++i) {
    result.push_back(frameLine(i - start, frames[i], symbols ? symbols[i - start] : nullptr));
  }
  free(symbols);
  return result;
}

}  // namespace

// ---- Error ----

std::string Error::localizedDescription() const {
  if (const std::string* s = stringFor(userInfo_, kLocalizedDescriptionKey)) return *s;
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const {
  // The quoted part is the error's own text: the localized description it carries, else its
  // debug description, else "(null)", as the platform prints errors without either.
  const std::string* text = stringFor(userInfo_, kLocalizedDescriptionKey);
  if (!text) text = stringFor(userInfo_, kDebugDescriptionKey);
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                    (text ? *text : std::string("(null)")) + "\"";
  if (!userInfo_.empty()) {
    out += " UserInfo={";
    bool first = true;
    for (const auto& [key, value] : userInfo_) {
      if (!first) out += ", ";
      first = false;
      out += key;
      out += '=';
      out += value.description();
    }
    out += '}';
  }
  return out;
}

bool Error::isEqual(const Instance& other) const {
  const auto* e = dynamic_cast<const Error*>(&other);
  return e && e->domain_ == domain_ && e->code_ == code_ && e->userInfo_ == userInfo_;
}

Object Error::toObject() const { return Object(std::shared_ptr<const Instance>(std::make_shared<const Error>(*this))); }

// ---- Exception ----

Exception::Exception(std::string name, std::string reason, Dictionary userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {
  callStackSymbols_ = captureStack(__builtin_return_address(0), 64);
}

Object Exception::toObject() const {
  return Object(std::shared_ptr<const Instance>(std::make_shared<const Exception>(*this)));
}

std::vector<std::string> currentCallStackSymbols(int maxFrames) {
  return captureStack(__builtin_return_address(0), maxFrames);
}

}  // namespace platform
