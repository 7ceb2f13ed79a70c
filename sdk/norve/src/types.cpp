// The JSON forms of the shared records: how each is written and read.
#include "records.hpp"

namespace norve::detail {

// The members go out in a fixed order, type before value, and an unset value is still written
// under its key.
void write(JsonWriter& w, const ObjectValue& v) {
  w.beginObject();
  w.key("type");
  w.string(v.Type);
  w.key("value");
  w.value(v.Value);
  w.endObject();
}

void write(JsonWriter& w, const SignatureEntry& v) {
  w.beginObject();
  w.key("agent_id");
  w.string(v.AgentID);
  w.key("signature");
  w.string(v.Signature);
  w.key("timestamp");
  // Goes out as an unsigned number, while the matching read takes it through r.integer.
  w.unsignedInteger(v.Timestamp);
  w.endObject();
}

// Picks the field by member name, so out is filled in whatever order the members come. A key that
// matches neither name goes to r.skip and leaves out as it was.
void read(Reader& r, JsonValue v, ObjectValue& out) {
  r.record(v, "ObjectValue", [&](std::string_view key, JsonValue m) {
    if (key == "type") return r.text(m, "ObjectValue.type", out.Type);
    if (key == "value") return r.any(m, "ObjectValue.value", out.Value);
    r.skip(m);
  });
}

void read(Reader& r, JsonValue v, SignatureEntry& out) {
  r.record(v, "SignatureEntry", [&](std::string_view key, JsonValue m) {
    if (key == "agent_id") return r.text(m, "SignatureEntry.agent_id", out.AgentID);
    if (key == "signature") return r.text(m, "SignatureEntry.signature", out.Signature);
    if (key == "timestamp") return r.integer(m, "SignatureEntry.timestamp", out.Timestamp);
    r.skip(m);
  });
}

}  // namespace norve::detail
