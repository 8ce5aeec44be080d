/*
 * Cuts a pattern into tokens and then walks them once: render() appends one piece of text per
 * token, while parse() consumes the input from left to right and gives up at the first mismatch.
 * Both format() overloads hold the shared formatter's mutex from storing the pattern until the
 * result is ready. That mutex is not recursive, so nothing called under it may call format()
 * again. The conversions go through localtime_r and mktime and so follow the process's current
 * time zone. The duration text is plain arithmetic and takes no lock.
 */
#include "Source/Base/LMDateFormatter.h"

#include <time.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/dispatch/clock.h"

namespace {

// One element of a pattern: a field (a letter and its repeat count) or
// literal text.
struct PatternToken {
  char letter = 0;  // 0: literal
  // Length of the letter run; stays 0 for literal text.
  int count = 0;
  std::string literal;
};

bool isPatternLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits left to right: "'at' HH" gives the literal "at " (the quoted part and the blank merged)
// and then H with count 2.
std::vector<PatternToken> tokenize(const std::string& pattern) {
  std::vector<PatternToken> tokens;
  auto addLiteral = [&tokens](const std::string& text) {
    if (text.empty()) return;
    if (!tokens.empty() && tokens.back().letter == 0) {
      tokens.back().literal += text;
    } else {
      PatternToken t;
      t.literal = text;
      tokens.push_back(t);
    }
  };
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\'') {
      // A doubled quote outside quoted text is one quote character and opens nothing.
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        addLiteral("'");
        i += 2;
        continue;
      }
      std::string quoted;
      ++i;
      while (i < pattern.size()) {
        if (pattern[i] == '\'') {
          // Inside quotes a doubled quote stays part of the text, so 'o''clock' reads as o'clock.
          // It must be tested before the closing quote, or the text would end at the first of the
          // two.
          if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
            quoted += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        quoted += pattern[i++];
      }
      // A quote that is not closed takes the rest of the pattern as literal text.
      addLiteral(quoted);
    } else if (isPatternLetter(c)) {
      PatternToken t;
      t.letter = c;
      while (i < pattern.size() && pattern[i] == c) {
        ++t.count;
        ++i;
      }
      tokens.push_back(t);
    } else {
      addLiteral(std::string(1, c));
      ++i;
    }
  }
  return tokens;
}

// `width` is a minimum: 7 with width 2 gives "07", and 2024 with width 1 still gives "2024".
std::string padded(int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*" PRId64, width, value);
  return buf;
}

// Indexed by month number 1 to 12; the empty entry at 0 saves a subtraction.
const char* const kChineseNumbers[] = {"",   "一", "二", "三", "四",   "五",  "六",
                                       "七", "八", "九", "十", "十一", "十二"};
// The weekday tables are indexed by tm_wday, where 0 is Sunday.
const char* const kWeekdayShort[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
const char* const kWeekdayLong[] = {"星期日", "星期一", "星期二", "星期三",
                                    "星期四", "星期五", "星期六"};
const char* const kWeekdayNarrow[] = {"日", "一", "二", "三", "四", "五", "六"};

// The sign is split off first, as division would otherwise leave a minus on both parts. With a
// colon, -12600 seconds gives a = 12600, 3 hours and 1800 / 60 = 30 minutes: "-03:30".
std::string zoneOffset(long gmtoff, bool colon, bool gmt) {
  const char sign = gmtoff < 0 ? '-' : '+';
  const long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%c%02ld%s%02ld", gmt ? "GMT" : "", sign, a / 3600,
                colon ? ":" : "", (a % 3600) / 60);
  return buf;
}

std::string render(const std::vector<PatternToken>& tokens, const struct tm& tm, int micros) {
  std::string out;
  for (const PatternToken& t : tokens) {
    const int n = t.count;
    const int hour = tm.tm_hour;
    switch (t.letter) {
      case 0: out += t.literal; break;
      case 'y':
      case 'Y': {
        const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
        // Adding 100 before the second remainder keeps the two digits from going negative for
        // years below zero; 2024 gives "24".
        out += n == 2 ? padded(((year % 100) + 100) % 100, 2) : padded(year, n);
        break;
      }
      case 'M':
      case 'L': {
        const int month = tm.tm_mon + 1;
        if (n <= 2) {
          out += padded(month, n);
        } else if (n == 3) {
          out += std::to_string(month) + "月";
        } else {
          out += std::string(kChineseNumbers[month]) + "月";
        }
        break;
      }
      case 'd': out += padded(tm.tm_mday, n); break;
      case 'D': out += padded(tm.tm_yday + 1, n); break;
      case 'H': out += padded(hour, n); break;
      // Midnight is 24 for k. For h below, hours 0 and 12 both read 12, and 13 reads 1.
      case 'k': out += padded(hour == 0 ? 24 : hour, n); break;
      case 'h': out += padded(hour % 12 == 0 ? 12 : hour % 12, n); break;
      case 'K': out += padded(hour % 12, n); break;
      case 'm': out += padded(tm.tm_min, n); break;
      case 's': out += padded(tm.tm_sec, n); break;
      case 'S': {
        // Six digits with leading zeros, then cut to the count, so 123000 with SSS gives "123".
        // Counts above six are filled with zeros on the right.
        std::string digits = padded(micros, 6);
        if (n <= 6) {
          out += digits.substr(0, n);
        } else {
          out += digits + std::string(n - 6, '0');
        }
        break;
      }
      case 'a': out += hour < 12 ? "上午" : "下午"; break;
      case 'E':
        out += n <= 3 ? kWeekdayShort[tm.tm_wday]
                      : (n == 4 ? kWeekdayLong[tm.tm_wday] : kWeekdayNarrow[tm.tm_wday]);
        break;
      case 'Z': out += zoneOffset(tm.tm_gmtoff, n >= 4, n == 4); break;
      default: out += std::string(n, t.letter); break;
    }
  }
  return out;
}

// Tells which fields parse() reads as digits. M and L stop being numeric at three letters, where
// they render as text. Apart from a, which parse() handles itself, a letter that is not listed
// makes parse() give no value.
bool isNumericField(const PatternToken& t) {
  switch (t.letter) {
    case 'y':
    case 'Y':
    case 'd':
    case 'H':
    case 'k':
    case 'h':
    case 'K':
    case 'm':
    case 's':
    case 'S': return true;
    case 'M':
    case 'L': return t.count <= 2;
    default: return false;
  }
}

int currentYear() {
  // floor() rather than a plain cast, so a time before 1970 also rounds down to its second.
  const time_t now = static_cast<time_t>(std::floor(lmplatform::clock()->wallTime()));
  struct tm tm {};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

std::optional<double> parse(const std::vector<PatternToken>& tokens, const std::string& text) {
  int64_t year = 1970;
  // hour12 stays -1 until an h or K field is read.
  int month = 1, day = 1, hour24 = 0, hour12 = -1, minute = 0, second = 0;
  bool pm = false;
  double fraction = 0.0;
  // Never passes text.size(), because each advance follows a match of just that many bytes;
  // compare() would throw for a position beyond the end.
  size_t pos = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const PatternToken& t = tokens[k];
    if (t.letter == 0) {
      if (text.compare(pos, t.literal.size(), t.literal) != 0) return std::nullopt;
      pos += t.literal.size();
      continue;
    }
    if (t.letter == 'a') {
      if (text.compare(pos, std::string("上午").size(), "上午") == 0) {
        pm = false;
      } else if (text.compare(pos, std::string("下午").size(), "下午") == 0) {
        pm = true;
      } else {
        return std::nullopt;
      }
      // Both markers have the same length in UTF-8, so one advance serves either.
      pos += std::string("上午").size();
      continue;
    }
    if (!isNumericField(t)) return std::nullopt;
    // A field followed directly by another numeric field takes exactly its
    // count of digits; otherwise as many digits as there are (at most 9).
    const bool fixed = k + 1 < tokens.size() && isNumericField(tokens[k + 1]);
    // Without the exact count, yyyy in "yyyyMMdd" would swallow all of "20240914".
    const size_t max_digits = fixed ? static_cast<size_t>(t.count) : 9;
    size_t end = pos;
    while (end < text.size() && end - pos < max_digits && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    if (end == pos || (fixed && end - pos != static_cast<size_t>(t.count))) return std::nullopt;
    const std::string digits = text.substr(pos, end - pos);
    const int64_t v = std::strtoll(digits.c_str(), nullptr, 10);
    pos = end;
    switch (t.letter) {
      case 'y':
      case 'Y':
        year = v;
        // Only a two-digit text gets a century; "2024" read with yy stays 2024.
        if (t.count == 2 && digits.size() == 2) {
          // Two-digit years fall in the century window ending 20 years ahead.
          const int limit = currentYear() + 20;
          // With 2024 as the current year the limit is 2044: "24" becomes 2024, while "50" becomes
          // 2050, is past the limit and drops to 1950.
          year = (limit / 100) * 100 + v;
          if (year > limit) year -= 100;
        }
        break;
      case 'M':
      case 'L':
        if (v < 1 || v > 12) return std::nullopt;
        month = static_cast<int>(v);
        break;
      case 'd':
        if (v < 1 || v > 31) return std::nullopt;
        day = static_cast<int>(v);
        break;
      case 'H':
        if (v > 23) return std::nullopt;
        hour24 = static_cast<int>(v);
        break;
      case 'k':
        if (v < 1 || v > 24) return std::nullopt;
        hour24 = static_cast<int>(v % 24);
        break;
      case 'h':
        if (v < 1 || v > 12) return std::nullopt;
        // 12 becomes 0, so that adding 12 for the afternoon gives 12 at noon and 0 at midnight.
        hour12 = static_cast<int>(v % 12);
        break;
      case 'K':
        if (v > 11) return std::nullopt;
        hour12 = static_cast<int>(v);
        break;
      case 'm':
        if (v > 59) return std::nullopt;
        minute = static_cast<int>(v);
        break;
      case 's':
        if (v > 59) return std::nullopt;
        second = static_cast<int>(v);
        break;
      // The digits are decimals whatever their number: "5" is 0.5 and "123" is 0.123.
      case 'S': fraction = std::strtod(("0." + digits).c_str(), nullptr); break;
      default: return std::nullopt;
    }
  }
  if (pos != text.size()) return std::nullopt;  // the whole text must match
  // A 12-hour field wins over a 24-hour one, and the marker counts only with it: 10 with "下午"
  // gives 22. This is settled after the loop because the marker may come before or after the hour.
  const int hour = hour12 >= 0 ? hour12 + (pm ? 12 : 0) : hour24;
  // Keeps year - 1900 within int for the cast below.
  if (year < INT32_MIN + 1900 || year > INT32_MAX) return std::nullopt;

  struct tm tm {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 leaves it to mktime to work out whether daylight saving applies.
  tm.tm_isdst = -1;
  // mktime normalises its argument in place, so it gets a copy and `tm` keeps the fields as
  // parsed.
  struct tm check = tm;
  const time_t t = mktime(&check);
  // mktime moves impossible dates (30 February) and local times that do not
  // exist (inside a daylight-saving gap); such texts give no value.
  if (check.tm_year != tm.tm_year || check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday ||
      check.tm_hour != tm.tm_hour || check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec) {
    return std::nullopt;
  }
  return static_cast<double>(t) + fraction;
}

// The one shared formatter: its pattern and locale are set for each call.
struct SharedFormatter {
  // Guards the pattern and the locale.
  std::mutex mutex;
  std::string pattern;
  std::string locale;
};

// The static is initialised once even if several threads make the first call together.
SharedFormatter& dateFormatter() {
  static SharedFormatter* formatter = new SharedFormatter();  // lives for the whole process
  return *formatter;
}

}  // namespace

std::string LMDateFormatter::format(double time, const std::string& pattern) {
  SharedFormatter& f = dateFormatter();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.pattern = pattern;
  f.locale = "zh_CN";
  // Casting NaN or an infinity to an integer type is undefined, so these leave early.
  if (!std::isfinite(time)) return "";
  // Whole microseconds first, so 10:20:30.123 does not come out as .122.
  const double micros_total = std::round(time * 1e6);
  // floor() keeps the microseconds between 0 and 999999 for times before 1970: -0.5 gives second
  // -1 and 500000 microseconds.
  const double secs = std::floor(micros_total / 1e6);
  const int micros = static_cast<int>(micros_total - secs * 1e6);
  const time_t whole = static_cast<time_t>(secs);
  struct tm tm {};
  // localtime_r returns null when the year does not fit into struct tm.
  if (localtime_r(&whole, &tm) == nullptr) return "";
  return render(tokenize(f.pattern), tm, micros);
}

// `time` is an instant here, not a length of time: the hours are dropped and the zone's offset
// counts.
std::string LMDateFormatter::formatMinSec(double time) { return format(time, "mm:ss"); }

// 3661 splits into 1, 1 and 1 and gives "01:01:01". Hours do not wrap into days, so 360000 gives
// "100:00:00".
std::string LMDateFormatter::formatHourMinSec(int64_t time, bool hideZeroHour) {
  const int64_t hours = time / 3600;
  const int64_t minutes = (time % 3600) / 60;
  const int64_t seconds = time % 60;
  // Room for three 64-bit numbers of up to 20 characters, two colons and the final null.
  char buf[96];
  if (hideZeroHour && hours == 0) {
    std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64, minutes, seconds);
  } else {
    std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, hours, minutes,
                  seconds);
  }
  return buf;
}

std::optional<double> LMDateFormatter::format(const std::string& timeStr,
                                              const std::string& pattern) {
  SharedFormatter& f = dateFormatter();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.pattern = pattern;
  f.locale = "zh_CN";
  return parse(tokenize(f.pattern), timeStr);
}
