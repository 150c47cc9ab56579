/*
 * Keeps an ordered record of calls, each with a name, an object and argument pairs held as text,
 * and answers queries about it. One mutex guards the list, and queries return copies, so a result
 * stays valid while further calls are appended or the log is cleared.
 */
#include "support/FakeCallLog.h"

#include <gtest/gtest.h>

namespace talvorn::test {

bool FakeCall::HasArg(const std::string& key) const {
    for (const auto& a : args) {
        if (a.first == key) return true;
    }
    return false;
}

std::string FakeCall::Arg(const std::string& key) const {
    for (const auto& a : args) {
        if (a.first == key) return a.second;
    }
    // Reports a test failure without stopping the test, so a placeholder still has to be returned.
    // HasArg asks the same question without failing.
    ADD_FAILURE() << "call " << Text() << " has no argument " << key;
    return "<missing>";
}

std::string FakeCall::Text() const {
    // Gives, for example, Read@group1(count=2, source=1).
    std::string out = name + "@" + object + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += args[i].first + "=" + args[i].second;
    }
    return out + ")";
}

void FakeCallLog::Append(FakeCall call) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.push_back(std::move(call));
}

void FakeCallLog::Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.clear();
}

std::vector<FakeCall> FakeCallLog::Calls() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls;
}

std::vector<std::string> FakeCallLog::Names() const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> out;
    for (const FakeCall& c : m_calls) out.push_back(c.name);
    return out;
}

std::vector<std::string> FakeCallLog::NamesWithoutQueryInterface() const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> out;
    for (const FakeCall& c : m_calls) {
        // Matches anywhere in the name, and needs the opening parenthesis right after
        // QueryInterface.
        if (c.name.find("::QueryInterface(") == std::string::npos) out.push_back(c.name);
    }
    return out;
}

std::vector<FakeCall> FakeCallLog::CallsNamed(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<FakeCall> out;
    for (const FakeCall& c : m_calls) {
        if (c.name == name) out.push_back(c);
    }
    return out;
}

size_t FakeCallLog::Count(const std::string& name) const { return CallsNamed(name).size(); }

size_t FakeCallLog::Size() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls.size();
}

FakeCall FakeCallLog::Last(const std::string& name) const {
    // Takes no lock here: CallsNamed has released the mutex before Dump locks it again, and
    // std::mutex must not be locked twice by one thread.
    std::vector<FakeCall> named = CallsNamed(name);
    if (named.empty()) {
        ADD_FAILURE() << "no call " << name << " in the log:\n" << Dump();
        return FakeCall{};
    }
    return named.back();
}

FakeCall FakeCallLog::Nth(const std::string& name, size_t i) const {
    std::vector<FakeCall> named = CallsNamed(name);
    // `i` counts from 0 among the calls of this name, so with two of them 1 is the last valid
    // index.
    if (i >= named.size()) {
        ADD_FAILURE() << "only " << named.size() << " calls " << name << " in the log:\n" << Dump();
        return FakeCall{};
    }
    return named[i];
}

std::string FakeCallLog::Dump() const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::string out;
    for (size_t i = 0; i < m_calls.size(); ++i) {
        // One line per call, led by its position in the whole log.
        out += std::to_string(i) + ": " + m_calls[i].Text() + "\n";
    }
    return out;
}

}  // namespace talvorn::test
