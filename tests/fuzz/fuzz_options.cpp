// The option parser. The input is the argument list, split at zero bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/options.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const std::string_view text = fuzz::asText({data, size});
  std::vector<std::string> args;
  // Every zero byte splits, and empty pieces are kept. For "a\0\0b": "a" ends at 1, "" at 2, "b"
  // at the end, then start is 5 and the loop stops. Empty input, or input ending in a zero byte,
  // gives a final empty argument because of the <= bound.
  for (std::size_t start = 0; start <= text.size();) {
    // find returns npos once no zero byte is left; min clamps that to the text's end, so the last
    // piece runs to the end.
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  OptionParser parser("fuzz");
  std::string config;
  std::string output;
  bool verbose = false;
  bool dry = true;
  // Two string and two bool options with defaults, so both kinds of value parsing are reached.
  parser.addString("config", &config, "conf.json", "configuration file");
  parser.addString("o", &output, "", "output");
  parser.addBool("verbose", &verbose, false, "say more");
  parser.addBool("dry-run", &dry, true, "change nothing");
  const auto parsed = parser.parse(args);
  switch (parsed.outcome) {
    case OptionParser::Outcome::Parsed:
      // What is left is the end of the arguments, as given.
      fuzz::require(parsed.rest.size() <= args.size() &&
                        std::equal(parsed.rest.rbegin(), parsed.rest.rend(), args.rbegin()),
                    "the arguments left are the last ones");
      break;
    case OptionParser::Outcome::Invalid:
      fuzz::require(!parsed.problem.empty(), "an invalid argument list is explained");
      break;
    case OptionParser::Outcome::Help:
      break;
  }
  (void)parser.usage();
  return 0;
}
