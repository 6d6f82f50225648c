// Outside tools run by argument list (ss, netstat, lsof, ps, tasklist,
// taskkill) and the reading of what they print: lines, blank-separated
// fields and ids written in digits.
#include <climits>

#include "daemon.hpp"

namespace kanpr::server_daemon {

namespace {
// Tests the six ASCII white-space characters directly, so no locale is consulted.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

// Splits on '\n' and drops one '\r' ending each line, so a trailing '\n' leaves a final empty
// line: "a\r\nb\n" gives "a", "b", "".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= runs one last pass at start == size, which yields that final empty line and makes an
  // empty text give one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Runs of white space separate fields and never produce empty ones: "  12  ab\t" gives "12", "ab".
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

// Accepts plain digits only, with no sign or spaces, and at most ten of them so the value fits
// before the INT_MAX cap: "2147483647" passes, "2147483648" and "" give nullopt, "007" gives 7.
std::optional<long long> parse_digits(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return std::nullopt;
  return value;
}

// Runs argv without a shell and captures text output, returning the exit status and stdout (empty
// when None); stderr is dropped.
ToolRun run_tool(const std::vector<std::string>& argv) {
  using namespace nb::literals;
  nb::list args;
  for (const auto& a : argv) args.append(nb::str(a.c_str()));
  nb::object done =
      mod.attr("subprocess").attr("run")(args, "capture_output"_a = true, "text"_a = true);
  nb::object out = done.attr("stdout");
  return {nb::cast<int>(done.attr("returncode")),
          out.is_none() ? std::string() : nb::cast<std::string>(out)};
}

}  // namespace kanpr::server_daemon
