#pragma once
// TPersistent: objects that copy their published state into each other. Assign asks the
// source to copy itself into the destination; a pair that knows no copy fails with the
// runtime's assignment error.
#include "dataset/DbErrors.hpp"

#include <string>

namespace ostrolen {

class TPersistent {
public:
    virtual ~TPersistent() = default;
    virtual std::string ClassName() const { return "TPersistent"; }
    virtual void Assign(const TPersistent& source) { source.AssignTo(*this); }
    virtual void AssignTo(TPersistent& dest) const {
        throw EConvertError("Cannot assign a " + ClassName() + " to a " + dest.ClassName());
    }
};

} // namespace ostrolen
