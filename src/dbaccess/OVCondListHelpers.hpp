#pragma once
// Helpers shared by the sources of the condition lists: names compared without case, key-field
// lists, a record's identification by its values, and quiet walks over a query.
#include "dbaccess/OVCondList.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/Utf8.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace ostrolen::condlist {

inline bool SameText(const std::string& a, const std::string& b) {
    return utf8::Upper(a) == utf8::Upper(b);
}

inline std::vector<std::string> SplitKeys(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s + ";") {
        if (c == ';') {
            while (!cur.empty() && cur.back() == ' ')
                cur.pop_back();
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else if (!(c == ' ' && cur.empty())) {
            cur += c;
        }
    }
    return out;
}

// A value as it identifies a row: numbers and times to the last bit the client holds (the
// shortest text that reads back as the same double), everything else as text.
inline std::string ExactText(const Variant& v) {
    double d = 0;
    switch (v.VarType()) {
    case TVarType::Double:
        d = v.AsFloat();
        break;
    case TVarType::DateTime:
        d = v.AsDateTime().Value;
        break;
    default:
        return v.AsString();
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

inline std::string IdentKey(const std::vector<TField*>& fields) {
    std::string k;
    for (TField* f : fields) {
        if (f->IsNull())
            k += "\x01N";
        else
            k += "\x02" + ExactText(f->Value());
        k += '\x1f';
    }
    return k;
}

inline Variant ValueOf(const TField& f) {
    return f.IsNull() ? Variant::Null() : f.Value();
}

// Holds a flag set for a scope and gives back its former value.
class FlagScope {
public:
    explicit FlagScope(bool& f) : f_(f), was_(f) { f_ = true; }
    ~FlagScope() { f_ = was_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& f_;
    bool was_;
};

// Walks every record of the query quietly and comes back to the record that was current.
template <class F> void WalkRecords(TOVQuery& q, F each) {
    const int back = q.RecNo();
    q.DisableControls();
    const ScopeExit enable([&q] { q.EnableControls(); });
    for (q.First(); !q.Eof(); q.Next())
        each(q.RecNo());
    if (back > 0) q.SetRecNo(back);
}

} // namespace ostrolen::condlist
