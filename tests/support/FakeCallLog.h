// The fake OPC server's record of every call made on it, in order, with its
// arguments captured as text at the moment of the call (strings copied, in
// pointers dereferenced, out pointers noted as "ptr" or "<null>").
//
// Names are "<Interface>::<Method>", the interface being the one the call came
// through: "IOPCServer::AddGroup", "IOPCItemMgt::QueryInterface(IDataObject)".
// QueryInterface is logged with the requested interface in the name; AddRef
// and Release are not logged (the objects expose their reference counts).
// Argument keys are the parameter names of the OPC interfaces; array records
// are flattened: "pItemArray[1].szItemID".
//
//   EXPECT_EQ(reg.Log().Names(), (std::vector<std::string>{
//       "IOPCServer::AddGroup", "IOPCItemMgt::QueryInterface(IDataObject)",
//       "IDataObject::DAdvise", "IDataObject::DAdvise"}));
//   EXPECT_EQ(reg.Log().Last("IOPCServer::RemoveGroup").Arg("bForce"), "1");
//
// Ownership: the log owns copies of everything it holds.
// Threading: appends and reads are serialised by a lock, so a fake object
// called on another thread logs safely.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace talvorn::test {

struct FakeCall {
    std::string name;    // "IOPCItemMgt::AddItems"
    std::string object;  // label of the fake object: "server1", "server1.group2"
    std::vector<std::pair<std::string, std::string>> args;

    void Add(const std::string& key, const std::string& value) { args.emplace_back(key, value); }
    void Add(const std::string& key, unsigned long value) { Add(key, std::to_string(value)); }
    void Add(const std::string& key, long value) { Add(key, std::to_string(value)); }
    void Add(const std::string& key, int value) { Add(key, std::to_string(value)); }
    void Add(const std::string& key, unsigned value) { Add(key, std::to_string(value)); }

    bool HasArg(const std::string& key) const;
    // The argument's text; a missing key fails the test and gives "<missing>".
    std::string Arg(const std::string& key) const;
    // "IOPCServer::RemoveGroup@server1(hServerGroup=1, bForce=1)".
    std::string Text() const;
};

class FakeCallLog {
public:
    void Append(FakeCall call);
    void Clear();

    std::vector<FakeCall> Calls() const;
    // Every call's name, in order.
    std::vector<std::string> Names() const;
    // Names without the QueryInterface calls, for tests about the work itself.
    std::vector<std::string> NamesWithoutQueryInterface() const;
    std::vector<FakeCall> CallsNamed(const std::string& name) const;
    size_t Count(const std::string& name) const;
    size_t Size() const;
    // The last call with that name; none fails the test and gives an empty
    // record.
    FakeCall Last(const std::string& name) const;
    // The i-th call with that name (0-based); missing fails the test.
    FakeCall Nth(const std::string& name, size_t i) const;
    // One line per call, for failure messages: SCOPED_TRACE(log.Dump()).
    std::string Dump() const;

private:
    mutable std::mutex m_lock;
    std::vector<FakeCall> m_calls;
};

}  // namespace talvorn::test
