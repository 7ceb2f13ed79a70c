// Any reply body decodes into a record or fails cleanly; a decoded record writes and reads back
// to the same record. A second parser (nlohmann/json's) judges the same text: what the SDK reads
// must be JSON to it too, and a member name it sees twice in one object must fail the SDK's read.
// The skeptic analysis's fast read from the DOM tape is judged against the On-Demand reader.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "norve/json.hpp"
#include "records.hpp"

namespace {

// Records whether any object of a text names a member twice.
struct RepeatedNames : nlohmann::json_sax<nlohmann::json> {
  std::vector<std::set<std::string>> open;  // one set per object being read
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!open.back().insert(name).second) repeated = true;
    return true;
  }
  bool end_object() override {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Numbers past the largest double are JSON, and the SDK skips them in members it does not
  // read; nlohmann/json stops at them (error 406), so such texts are not judged.
  bool overflow = false;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    overflow = e.id == 406;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  norve::SkepticResult result;
  const bool read = static_cast<bool>(norve::FromJSON(text, result));
  if (read) {
    auto written = norve::ToJSON(result);
    if (written) {
      norve::SkepticResult again;
      if (!norve::FromJSON(*written, again) || !(again == result)) std::abort();
    }
  }
  // The fast read from the DOM tape either gives up or reads what the On-Demand reader reads.
  norve::SkepticResult byTape;
  if (norve::detail::readSkepticTape(text, byTape)) {
    norve::SkepticResult byReader;
    if (!norve::detail::readDocument(text, byReader, norve::detail::read)) std::abort();
    if (!(byTape == byReader) || !read || !(result == byReader)) std::abort();
  }
  RepeatedNames names;
  const bool json = nlohmann::json::sax_parse(text, &names, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
  if (read && !json && !names.overflow) std::abort();  // read something that is not JSON
  if (read && names.repeated) std::abort();            // took a text that names a member twice
  norve::CreateResponse created;
  (void)norve::FromJSON(text, created);
  norve::Assertion assertion;
  if (norve::FromJSON(text, assertion)) {
    if (names.repeated) std::abort();
    (void)assertion.Validate();
  }
  norve::detail::ErrorBody body;
  (void)norve::detail::readErrorBody(text, body);
  return 0;
}
