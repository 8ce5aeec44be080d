// Date texts in the device's local time zone, through one formatter shared by
// the whole process (made on first use).
//
// Patterns use the usual date-pattern letters: runs of one letter are fields,
// text in single quotes is literal ('' is one quote), every other character
// is literal. Supported fields (locale "zh_CN"):
//   y (yy: two digits), M / L (1-2 digits; MMM "3月"; MMMM "三月"), d, D (day
//   of year), H (0-23), k (1-24), h (1-12), K (0-11), m, s, S (fraction of a
//   second, truncated), a ("上午" / "下午"), E (EEEE "星期三", else "周三"),
//   Z (+0800; ZZZZ GMT+08:00; ZZZZZ +08:00).
// Other letters are copied as they stand. Parsing understands the numeric
// fields and a; a text field in the pattern, or text that does not match the
// pattern exactly and completely, gives no value. Fields the pattern lacks
// default to 1970-01-01 00:00:00.
//
// Setting the pattern and converting form one locked step, so callers on
// different threads never mix patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class LMDateFormatter {
 public:
  LMDateFormatter() = delete;

  // `time` (seconds since 1970-01-01 00:00:00 UTC) as local time in `pattern`.
  static std::string format(double time, const std::string& pattern);
  // format(time, "mm:ss").
  static std::string formatMinSec(double time);
  // A duration of whole seconds as "mm:ss", or "HH:mm:ss" when there are
  // hours or `hideZeroHour` is false; each part at least two digits.
  static std::string formatHourMinSec(int64_t time, bool hideZeroHour = true);
  // Parses local time `timeStr` in `pattern`; none when it does not match.
  static std::optional<double> format(const std::string& timeStr,
                                      const std::string& pattern = "yyyy-MM-dd HH:mm:ss");
};
