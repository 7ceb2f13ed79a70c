// Names the nlohmann/json namespace that a program compiled with these flags sees: the text
// "norve-json-namespace=NAMESPACE!" lands in the binary, where CMake reads it (cmake/JsonAbi.cmake
// when norve is built, norveConfig.cmake when a project finds it).
#include <nlohmann/json.hpp>

#define NORVE_TEXT(...) #__VA_ARGS__
#define NORVE_EXPANDED_TEXT(...) NORVE_TEXT(__VA_ARGS__)

#ifdef NLOHMANN_JSON_NAMESPACE
extern const char norveJsonNamespace[] =
    "norve-json-namespace=" NORVE_EXPANDED_TEXT(NLOHMANN_JSON_NAMESPACE) "!";
#else
extern const char norveJsonNamespace[] = "norve-json-namespace=nlohmann!";  // before 3.11
#endif

int main() { return norveJsonNamespace[0] == 0; }
