#include "usb/host/simulated/description.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace tavik::usb::host::sim {

namespace {

// Seconds beyond this are taken as this: some thirty years, as good as never, and far from the
// end of the clock's count of nanoseconds.
constexpr double kLongestSeconds = 1e9;
// What the descriptors can count: bNumInterfaces and bNumEndpoints are single bytes.
constexpr size_t kMostInterfaces = 255;
constexpr size_t kMostEndpoints = 255;

constexpr const char* kOpenScriptError = "an open result is a description text or null";

bool isInteger(const Json& v, int64_t low, int64_t high) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  auto n = v.get<int64_t>();
  return n >= low && n <= high;
}

// A duration in seconds: a number, 0 or more, the longest ones taken as kLongestSeconds.
std::optional<double> secondsOf(const Json& v) {
  if (!v.is_number() || v.get<double>() < 0) return std::nullopt;
  return std::min(v.get<double>(), kLongestSeconds);
}

std::string quoted(const char* name) {
  return std::string("\"") + name + "\"";
}

// Reads the fields of one object into values (or optionals). An absent field leaves its value as
// it is; one of the wrong type or range sets the error, which names it. Only the first error is
// kept, and nothing is read after it.
class FieldReader {
 public:
  FieldReader(const Json& object, std::string* error) : object_(object), error_(error) {}

  bool ok() const { return error_->empty(); }
  bool fail(std::string text) {
    if (ok()) *error_ = std::move(text);
    return false;
  }
  // The field; null when it is absent or after an error.
  const Json* find(const char* name) const {
    if (!ok()) return nullptr;
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }
  // The field as `convert` makes it, or, when that gives nothing, the error: its name and `what`.
  template <typename Out, typename Convert>
  void read(const char* name, Convert convert, const std::string& what, Out* out) {
    const Json* v = find(name);
    if (!v) return;
    auto value = convert(*v);
    if (!value) {
      fail(quoted(name) + what);
      return;
    }
    *out = *value;
  }
  template <typename T>
  void integer(const char* name, int64_t low, int64_t high, T* out) {
    auto convert = [&](const Json& v) {
      return isInteger(v, low, high) ? std::optional<T>(static_cast<T>(v.get<int64_t>()))
                                     : std::nullopt;
    };
    read(name, convert,
         " is a whole number from " + std::to_string(low) + " to " + std::to_string(high), out);
  }
  template <typename Out>
  void text(const char* name, Out* out) {
    auto convert = [](const Json& v) {
      return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    };
    read(name, convert, " is a text", out);
  }
  template <typename Out>
  void flag(const char* name, Out* out) {
    auto convert = [](const Json& v) {
      return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
    };
    read(name, convert, " is true or false", out);
  }
  template <typename Out>
  void seconds(const char* name, Out* out) {
    read(name, secondsOf, " is a number of seconds, 0 or more", out);
  }

 private:
  const Json& object_;
  std::string* error_;
};

bool parseOpenScript(const Json& v, OpenScript* out) {
  if (v.is_null()) {
    out->reset();
    return true;
  }
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

std::optional<std::vector<DetachScript>> parseDetach(const Json& v) {
  std::vector<DetachScript> delays;
  auto one = [&](const Json& x) {
    if (x == "never") {
      delays.push_back(std::nullopt);
      return true;
    }
    auto s = secondsOf(x);
    if (s) delays.push_back(*s);
    return s.has_value();
  };
  if (v.is_array() && !v.empty()) {
    for (const auto& x : v) {
      if (!one(x)) return std::nullopt;
    }
  } else if (!one(v)) {
    return std::nullopt;
  }
  return delays;
}

bool parseResponder(const Json& v, Responder* r, std::string* error) {
  *r = Responder();
  if (v.is_null()) return true;  // none
  if (!v.is_object()) return (*error = "\"responder\" is an object", false);
  static const std::pair<const char*, ResponderMode> modes[] = {
      {"answer", ResponderMode::kAnswer},
      {"short", ResponderMode::kShort},
      {"silentUntilDrained", ResponderMode::kSilentUntilDrained},
      {"silentFor", ResponderMode::kSilentFor},
      {"silent", ResponderMode::kSilent}};
  FieldReader f(v, error);
  std::string mode = "answer";
  f.text("mode", &mode);
  f.integer("status", 0, 0xFFFF, &r->status);
  f.seconds("silentSeconds", &r->silentSeconds);
  if (!f.ok()) return false;
  auto it = std::find_if(std::begin(modes), std::end(modes),
                         [&](const auto& m) { return mode == m.first; });
  if (it == std::end(modes)) return f.fail("unknown responder mode");
  r->mode = it->second;
  return true;
}

uint8_t endpointTypeOf(const Json& v) {
  static const std::pair<const char*, uint8_t> types[] = {
      {"control", 0}, {"isochronous", 1}, {"bulk", 2}, {"interrupt", 3}};
  for (const auto& [name, type] : types) {
    if (v == name) return type;
  }
  return 0xFF;
}

bool parseEndpoints(const Json& v, std::vector<Endpoint>* out, std::string* error) {
  if (!v.is_array()) return (*error = "\"endpoints\" is a list", false);
  if (v.size() > kMostEndpoints) return (*error = "an interface has at most 255 endpoints", false);
  for (const auto& e : v) {
    if (!e.is_object() || !e.contains("address") || !isInteger(e["address"], 0, 0xFF)) {
      return (*error = "an endpoint needs an \"address\" from 0 to 255", false);
    }
    FieldReader f(e, error);
    Endpoint endpoint;
    f.integer("address", 0, 0xFF, &endpoint.address);
    if (const Json* type = f.find("type")) {
      endpoint.type = endpointTypeOf(*type);
      if (endpoint.type == 0xFF) {
        return f.fail("an endpoint \"type\" is control, isochronous, bulk or interrupt");
      }
    }
    if (const Json* data = f.find("data")) {
      if (*data == "endless") {
        endpoint.data = -1;
      } else if (isInteger(*data, 0, INT64_MAX)) {
        endpoint.data = data->get<int64_t>();
      } else {
        return f.fail("endpoint \"data\" is a byte count or \"endless\"");
      }
    }
    f.flag("pipe", &endpoint.pipe);
    if (!f.ok()) return false;
    out->push_back(endpoint);
  }
  return true;
}

}  // namespace

bool parseInterfaceFields(const Json& v, InterfaceFields* out, std::string* error) {
  FieldReader f(v, error);
  if (const Json* e = f.find("openError")) {
    OpenScript script;
    if (!parseOpenScript(*e, &script)) return f.fail(kOpenScriptError);
    out->openError = script;
  }
  if (const Json* r = f.find("responder")) {
    Responder responder;
    if (!parseResponder(*r, &responder, error)) return false;
    out->responder = responder;
  }
  if (const Json* e = f.find("endpoints")) {
    std::vector<Endpoint> endpoints;
    if (!parseEndpoints(*e, &endpoints, error)) return false;
    out->endpoints = std::move(endpoints);
  }
  f.flag("descriptor", &out->descriptor);
  return f.ok();
}

void applyInterfaceFields(const InterfaceFields& f, InterfaceState* i) {
  if (f.openError) i->openError = *f.openError;
  if (f.responder) i->responder = *f.responder;
  if (f.endpoints) i->endpoints = *f.endpoints;
  if (f.descriptor) i->descriptor = *f.descriptor;
}

bool parseDeviceFields(const Json& v, DeviceFields* out, std::string* error) {
  FieldReader f(v, error);
  f.seconds("busySeconds", &out->busySeconds);
  if (const Json* e = f.find("openError")) {
    OpenScript script;
    if (!parseOpenScript(*e, &script)) return f.fail(kOpenScriptError);
    out->openResults = std::vector<OpenScript>{script};
  }
  if (const Json* list = f.find("openResults")) {
    if (!list->is_array() || list->empty()) return f.fail("\"openResults\" is a list");
    std::vector<OpenScript> results(list->size());
    for (size_t k = 0; k < results.size(); ++k) {
      if (!parseOpenScript((*list)[k], &results[k])) return f.fail(kOpenScriptError);
    }
    out->openResults = std::move(results);
  }
  if (const Json* d = f.find("detach")) {
    out->detachDelays = parseDetach(*d);
    if (!out->detachDelays) return f.fail("\"detach\" is seconds, \"never\", or a list of them");
  }
  f.flag("registered", &out->registered);
  return f.ok();
}

void applyDeviceFields(const DeviceFields& f, DeviceState* d, Clock& clock) {
  if (f.busySeconds) d->busyUntil = clock.now() + toDuration(*f.busySeconds);
  if (f.openResults) d->openResults = *f.openResults;
  if (f.detachDelays) d->detachDelays = *f.detachDelays;
  if (f.registered) d->registered = *f.registered;
}

namespace {

bool parseInterface(const Json& v, size_t index, InterfaceDescription* out, std::string* error) {
  if (!v.is_object()) return (*error = "an interface is described by an object", false);
  FieldReader f(v, error);
  out->number = static_cast<uint8_t>(index);
  f.integer("number", 0, 0xFF, &out->number);
  f.integer("class", 0, 0xFF, &out->interfaceClass);
  f.integer("subclass", 0, 0xFF, &out->subclass);
  f.integer("protocol", 0, 0xFF, &out->protocol);
  if (const Json* drivers = f.find("drivers")) {
    if (!drivers->is_array()) return f.fail("\"drivers\" is a list of names");
    out->drivers.clear();
    for (const auto& name : *drivers) {
      if (!name.is_string()) return f.fail("\"drivers\" is a list of names");
      out->drivers.push_back(name.get<std::string>());
    }
  }
  return f.ok() && parseInterfaceFields(v, &out->fields, error);
}

}  // namespace

bool parseDescription(const Json& d, DeviceDescription* out, std::string* error) {
  if (!d.is_object()) return (*error = "a device is described by an object", false);
  if (!d.contains("vendorId") || !isInteger(d["vendorId"], 0, 0xFFFF) || !d.contains("productId") ||
      !isInteger(d["productId"], 0, 0xFFFF)) {
    return (*error = "a device needs \"vendorId\" and \"productId\" from 0 to 65535", false);
  }
  FieldReader f(d, error);
  f.integer("vendorId", 0, 0xFFFF, &out->vendorId);
  f.integer("productId", 0, 0xFFFF, &out->productId);
  f.text("name", &out->name);
  f.text("serial", &out->serial);
  f.integer("location", 1, 0xFFFFFFFF, &out->location);
  if (const Json* r = f.find("reportedLocation")) {
    if (!r->is_null() && !r->is_number()) return f.fail("\"reportedLocation\" is a number or null");
    out->reportedLocation = *r;
  }
  if (!f.ok() || !parseDeviceFields(d, &out->fields, error)) return false;

  if (const Json* clients = f.find("userClients")) {
    if (!clients->is_array()) return f.fail("\"userClients\" is a list");
    for (const auto& c : *clients) {
      if (!c.is_object() || !c.contains("pid") || !isInteger(c["pid"], 1, INT32_MAX)) {
        return f.fail("a user client needs a \"pid\"");
      }
      UserClientDescription client;
      FieldReader fc(c, error);
      fc.integer("pid", 1, INT32_MAX, &client.pid);
      fc.text("name", &client.name);
      if (!fc.ok()) return false;
      out->userClients.push_back(std::move(client));
    }
  }

  if (const Json* interfaces = f.find("interfaces")) {
    if (!interfaces->is_array()) return f.fail("\"interfaces\" is a list");
    if (interfaces->size() > kMostInterfaces) return f.fail("a device has at most 255 interfaces");
    out->interfaces.resize(interfaces->size());
    for (size_t k = 0; k < out->interfaces.size(); ++k) {
      if (!parseInterface((*interfaces)[k], k, &out->interfaces[k], error)) {
        *error = "interface " + std::to_string(k) + ": " + *error;
        return false;
      }
    }
  }
  return true;
}

}  // namespace tavik::usb::host::sim
