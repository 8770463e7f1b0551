#pragma once
// TDateTime: days since 1899-12-30 as a double, the fraction being the time of day. For dates
// before the epoch the integral part is negative and the time of day is the absolute value of
// the fraction (-1.25 is 1899-12-29 06:00), as the suite's other programs store it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrolen {

struct TDateTime {
    double Value = 0.0;
    constexpr TDateTime() = default;
    constexpr explicit TDateTime(double v) : Value(v) {}
    friend constexpr bool operator==(TDateTime a, TDateTime b) { return a.Value == b.Value; }
};

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
    friend bool operator==(const TDateTimeParts&, const TDateTimeParts&) = default;
};

constexpr double MSecsPerDay = 86400000.0;

// Encoders raise EConvertError for values out of range (month 13, 30 February, hour 24 ...).
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(const TDateTimeParts& p);
// Splits a value, rounded to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime dt);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// The date part (time of day dropped) and the time part.
TDateTime DateOf(TDateTime dt);
TDateTime TimeOf(TDateTime dt);
// True when the time of day rounds to exactly midnight.
bool IsMidnight(TDateTime dt);

// Current local date and time.
TDateTime Now();
// Local date and time of a Unix time (seconds, fraction kept to the millisecond).
TDateTime FromUnixTimeLocal(double unixSeconds);

// Text forms with the process-wide formats: "yyyy-MM-dd", "HH:mm:ss" and, for date-times,
// both joined by a blank; milliseconds are appended as ".zzz" only by the ...Ms forms.
std::string DateToText(TDateTime dt);
std::string TimeToText(TDateTime dt);
std::string TimeToTextMs(TDateTime dt);
// Date, plus " HH:mm:ss" unless the time is midnight (as the runtime's DateTimeToStr).
std::string DateTimeToText(TDateTime dt);
// Always the date and the time with milliseconds: the form sent to the server.
std::string DateTimeToTextMs(TDateTime dt);

// Reads "yyyy-mm-dd", "hh:mm[:ss[.fraction]]" or both separated by a blank or "T"; a trailing
// time-zone offset (+01, -05:30, Z) and a trailing " BC" are not accepted except the offset,
// which is ignored (the server sends times in the session's zone). Years are 1..9999.
std::optional<TDateTime> TryTextToDateTime(std::string_view text);
TDateTime TextToDateTime(std::string_view text); // EConvertError when unreadable

} // namespace ostrolen
