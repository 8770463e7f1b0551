#pragma once
// TOVQuery: the suite's query component.
#include "dbaccess/OVConnection.hpp"

#include <functional>

namespace ostrolen {

class TOVQuery;
using TOVEventOccuredEvent = std::function<void(TOVQuery& sender, TOVEvent& event)>;

class TOVQuery : public TPgDataSet {
public:
    TOVQuery() = default;
    explicit TOVQuery(TOVConnection* connection) { SetConnection(connection); }

    TOVConnection* GetConnection() const { return static_cast<TOVConnection*>(Connection()); }
    void SetConnection(TOVConnection* c) { TPgDataSet::SetConnection(c); }

    TOVEventOccuredEvent OnOVEvent;
    // Called by TOVConnection::DispatchEvent.
    virtual void DoOnOVEvent(TOVEvent& event) {
        if (OnOVEvent) OnOVEvent(*this, event);
    }
};

} // namespace ostrolen
