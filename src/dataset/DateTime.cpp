/*
 * Converts between calendar dates and times, TDateTime day counts and text. DaysFromCivil and
 * CivilFromDays map proleptic Gregorian dates to and from days since 1970-01-01, and EpochDays
 * shifts that count to the 1899-12-30 epoch. Split rounds a value to a day number plus
 * milliseconds of the day; every decoder and text formatter goes through it, so they all round
 * alike and reject the same out-of-range values. Parsing moves the small Reader cursor over the
 * text, with ReadTime reading the time part, and turns EncodeDate's EConvertError into an empty
 * result.
 */
#include "dataset/DateTime.hpp"

#include "dataset/DbErrors.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ostrolen {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil calendar algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // March-based year: January and February count as months of the previous year, so the leap day
    // falls at the end of the year.
    y -= m <= 2;
    // era is the 400-year cycle; for negative years the subtraction makes the division round down,
    // not toward zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    // The inverse of DaysFromCivil: the same shift and eras, with day numbers converted back to a
    // year, month and day.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// The 1899-12-30 epoch is -25569 days from 1970-01-01, so EncodeDate(1970, 1, 1) is 25569.
const std::int64_t EpochDays = DaysFromCivil(1899, 12, 30);

// Day number and millisecond of the day of a value, rounded to the millisecond.
void Split(TDateTime dt, std::int64_t& day, std::int64_t& ms) {
    const double v = dt.Value;
    // Rejecting values beyond 3,000,000 days keeps the millisecond product far inside the 64-bit
    // range that llround returns.
    if (!std::isfinite(v) || std::fabs(v) > 3.0e6) throw EConvertError("Invalid date/time value");
    if (v >= 0) {
        // Worked example: 1.5 gives 129600000 ms, so day 1 and ms 43200000 (12:00).
        const std::int64_t total = std::llround(v * MSecsPerDay);
        day = total / 86400000;
        ms = total % 86400000;
    } else {
        // For negative values the fraction's absolute value is the time of day, so the integral
        // part and the fraction are split separately.
        day = static_cast<std::int64_t>(std::trunc(v));
        ms = std::llround(std::fabs(v - std::trunc(v)) * MSecsPerDay);
        // When the fraction rounds to a whole day, the day number moves one further from zero and
        // the time becomes midnight.
        if (ms >= 86400000) {
            day -= 1;
            ms = 0;
        }
    }
}

std::string Fmt(const char* f, int a, int b, int c) {
    char buf[64];
    // snprintf truncates to the 64-byte buffer.
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

} // namespace

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

TDateTime EncodeDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        throw EConvertError("Invalid argument to date encode: " + Fmt("%04d-%02d-%02d", year, month, day));
    return TDateTime(static_cast<double>(DaysFromCivil(year, month, day) - EpochDays));
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
        msec > 999)
        throw EConvertError("Invalid argument to time encode: " +
                            Fmt("%02d:%02d:%02d", hour, minute, second) + "." + std::to_string(msec));
    // The time is a fraction of a day: 06:00:00.000 is 21600000 ms, which gives 0.25.
    return TDateTime((((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / MSecsPerDay);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    const double d = EncodeDate(year, month, day).Value;
    const double t = EncodeTime(hour, minute, second, msec).Value;
    // The time is added away from zero: 1899-12-29 06:00 encodes the date as -1 and returns -1.25.
    return TDateTime(d < 0 ? d - t : d + t);
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
    return EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond);
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
    std::int64_t day, ms;
    Split(dt, day, ms);
    TDateTimeParts p;
    CivilFromDays(day + EpochDays, p.Year, p.Month, p.Day);
    p.Millisecond = static_cast<int>(ms % 1000);
    p.Second = static_cast<int>(ms / 1000 % 60);
    p.Minute = static_cast<int>(ms / 60000 % 60);
    p.Hour = static_cast<int>(ms / 3600000);
    return p;
}

TDateTime DateOf(TDateTime dt) {
    std::int64_t day, ms;
    Split(dt, day, ms);
    return TDateTime(static_cast<double>(day));
}

TDateTime TimeOf(TDateTime dt) {
    std::int64_t day, ms;
    Split(dt, day, ms);
    return TDateTime(static_cast<double>(ms) / MSecsPerDay);
}

bool IsMidnight(TDateTime dt) {
    std::int64_t day, ms;
    Split(dt, day, ms);
    return ms == 0;
}

TDateTime FromUnixTimeLocal(double unixSeconds) {
    const std::time_t secs = static_cast<std::time_t>(std::floor(unixSeconds));
    // The % 1000 keeps the rounded millisecond within 0..999.
    const int ms = static_cast<int>(std::llround((unixSeconds - std::floor(unixSeconds)) * 1000.0)) % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec > 59 ? 59 : tm.tm_sec, ms);
}

TDateTime Now() {
    using namespace std::chrono;
    const auto now = system_clock::now().time_since_epoch();
    return FromUnixTimeLocal(static_cast<double>(duration_cast<milliseconds>(now).count()) / 1000.0);
}

std::string DateToText(TDateTime dt) {
    const auto p = DecodeDateTime(dt);
    return Fmt("%04d-%02d-%02d", p.Year, p.Month, p.Day);
}

std::string TimeToText(TDateTime dt) {
    const auto p = DecodeDateTime(dt);
    return Fmt("%02d:%02d:%02d", p.Hour, p.Minute, p.Second);
}

std::string TimeToTextMs(TDateTime dt) {
    const auto p = DecodeDateTime(dt);
    char buf[8];
    // ".%03d" needs five characters plus the terminator, which fits in eight bytes.
    std::snprintf(buf, sizeof buf, ".%03d", p.Millisecond);
    return TimeToText(dt) + buf;
}

std::string DateTimeToText(TDateTime dt) {
    // A time that rounds to midnight is left out, so only the date is printed.
    return IsMidnight(dt) ? DateToText(dt) : DateToText(dt) + " " + TimeToText(dt);
}

std::string DateTimeToTextMs(TDateTime dt) {
    return DateToText(dt) + " " + TimeToTextMs(dt);
}

namespace {

struct Reader {
    std::string_view s;
    std::size_t i = 0;
    bool AtEnd() const { return i >= s.size(); }
    // Reads up to maxCount digits into out and succeeds when at least minCount were read; on
    // failure the position has still advanced past the digits read.
    bool Digits(int minCount, int maxCount, int& out) {
        int n = 0;
        out = 0;
        while (i < s.size() && n < maxCount && std::isdigit(static_cast<unsigned char>(s[i]))) {
            out = out * 10 + (s[i] - '0');
            ++i;
            ++n;
        }
        return n >= minCount;
    }
    bool Char(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

bool ReadTime(Reader& r, int& h, int& n, int& sec, int& ms) {
    sec = 0;
    ms = 0;
    // The hour takes one or two digits, and minutes and seconds exactly two.
    if (!r.Digits(1, 2, h) || !r.Char(':') || !r.Digits(2, 2, n)) return false;
    if (r.Char(':')) {
        if (!r.Digits(2, 2, sec)) return false;
        if (r.Char('.')) {
            // Fraction of a second: rounded to the millisecond (the server sends microseconds).
            double frac = 0, scale = 0.1;
            int count = 0;
            while (!r.AtEnd() && std::isdigit(static_cast<unsigned char>(r.s[r.i]))) {
                frac += (r.s[r.i] - '0') * scale;
                scale /= 10;
                ++r.i;
                ++count;
            }
            if (count == 0) return false;
            // Worked example: ".123456" gives 123 ms; ".9996" gives 1000 ms, which the callers add
            // on as a full second.
            ms = static_cast<int>(std::llround(frac * 1000.0));
        }
    }
    // A time-zone offset after the time is accepted and ignored.
    if (!r.AtEnd() && (r.s[r.i] == '+' || r.s[r.i] == '-')) {
        ++r.i;
        int oh, om;
        if (!r.Digits(2, 2, oh)) return false;
        if (r.Char(':') && !r.Digits(2, 2, om)) return false;
        if (r.Char(':') && !r.Digits(2, 2, om)) return false;
    } else {
        r.Char('Z');
    }
    return true;
}

} // namespace

std::optional<TDateTime> TryTextToDateTime(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    Reader r{text};
    int y, m, d, h = 0, n = 0, sec = 0, ms = 0;
    try {
        // A colon at index 1 or 2 ("9:05", "09:05") marks text that is only a time.
        if ((text.size() > 2 && text[1] == ':') || (text.size() > 2 && text[2] == ':')) {
            if (!ReadTime(r, h, n, sec, ms) || !r.AtEnd()) return std::nullopt;
            // 24:00 is accepted only exactly, with nothing after it, and gives the value 1.0.
            if (h > 24 || n > 59 || sec > 59 || (h == 24 && (n || sec || ms))) return std::nullopt;
            return TDateTime((((h * 60.0 + n) * 60.0 + sec) * 1000.0 + ms) / MSecsPerDay);
        }
        // The year needs exactly four digits, and the month and day one or two.
        if (!r.Digits(4, 4, y) || !r.Char('-') || !r.Digits(1, 2, m) || !r.Char('-') || !r.Digits(1, 2, d))
            return std::nullopt;
        // EncodeDate's range checks (such as 30 February) raise EConvertError, which the catch
        // below turns into an empty result.
        if (r.AtEnd()) return EncodeDate(y, m, d);
        if (!r.Char(' ') && !r.Char('T')) return std::nullopt;
        if (!ReadTime(r, h, n, sec, ms) || !r.AtEnd()) return std::nullopt;
        // 999.5 µs and above rounds up into the next second; carried through the day number.
        const double date = EncodeDate(y, m, d).Value;
        const double time = (((h * 60.0 + n) * 60.0 + sec) * 1000.0 + ms) / MSecsPerDay;
        // Unlike the time-only form, a date with a time rejects hour 24.
        if (h > 23 || n > 59 || sec > 59) return std::nullopt;
        return TDateTime(date < 0 ? date - time : date + time);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

TDateTime TextToDateTime(std::string_view text) {
    auto v = TryTextToDateTime(text);
    if (!v) throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
    return *v;
}

} // namespace ostrolen
