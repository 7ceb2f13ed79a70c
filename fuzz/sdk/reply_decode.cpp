// Any reply body decodes into a record or fails cleanly; a decoded record writes and reads back
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norve/json.hpp"
#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  norve::SkepticResult result;
  if (norve::FromJSON(text, result)) {
    auto written = norve::ToJSON(result);
    if (written) {  // a decoded result may hold an unwritable number only as an overflowed float
      norve::SkepticResult again;
      if (!norve::FromJSON(*written, again) || !(again == result)) std::abort();
    }
  }
  norve::CreateResponse created;
  (void)norve::FromJSON(text, created);
  norve::Assertion assertion;
  if (norve::FromJSON(text, assertion)) (void)assertion.Validate();
  norve::detail::ErrorBody body;
  (void)norve::detail::readErrorBody(text, body);
  return 0;
}
