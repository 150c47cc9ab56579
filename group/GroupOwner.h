// GroupOwner: what a group needs of the object that made it and lists it
// (the server object): the window its streams are posted to, the listing of
// a clone, the invokers of the client callbacks, and a reference to keep the
// owner alive while callbacks run.
//
// Ownership: a group holds no reference on its owner. The owner clears the
// group's pointer to it when the group leaves its list, so a group a client
// still holds afterwards never reaches an owner that is gone.
// Threading: the group's thread (the one that owns the notification
// window); NotifyWindow is also read when the group's advise sink is made.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>

#include "notify/StreamTypes.h"

namespace talvorn {

class OPCGroup;
struct DataChangeNotice;
struct WriteCompleteNotice;

class GroupOwner {
public:
    // The window the group's stream copies are posted to; null when none
    // could be made.
    virtual HWND NotifyWindow() const = 0;
    // The data-stream layout of the owner's registered OPC server image:
    // what the group's streams are read in until one of them decides.
    virtual StreamLayout RegisteredStreamLayout() const = 0;
    // The owner's dispatch interface, for holding the owner alive while a
    // group's callbacks run.
    virtual IDispatch* GetIDispatch() = 0;
    // Appends a group (a clone) at the tail of the owner's list, which takes
    // a reference of its own on it; the caller then sets the group's
    // m_pDispatch. May throw std::bad_alloc, and then lists nothing.
    virtual void AddGroupToList(OPCGroup* group) = 0;
    // Invokers of the client callbacks; each takes over the notice.
    virtual void InvokeOnDataChange(std::unique_ptr<DataChangeNotice> notice) = 0;
    virtual void InvokeOnAsyncWriteComplete(std::unique_ptr<WriteCompleteNotice> notice) = 0;

protected:
    ~GroupOwner() = default;
};

}  // namespace talvorn
