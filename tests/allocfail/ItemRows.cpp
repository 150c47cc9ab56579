// Rows of the item object (IOPCItemDisp), on kTagIds[1], whose value at the
// server is the string "text".
#include "RowHelpers.h"

namespace talvorn::test::sweep {

namespace {

// Gives null when the scene holds fewer than two items. The rows call straight through the result,
// so they rely on a setup that has added the items.
IOPCItemDisp* Disp(Scene& s) {
    IOPCItemDisp* d = nullptr;
    // The item's dispatch interface is its IOPCItemDisp part.
    if (s.items.size() > 1) d = static_cast<IOPCItemDisp*>(s.items[1].get());
    return d;
}

// The second item with its string cached, as a read or an update leaves it.
void WithCachedString(Scene& s) {
    // The items must exist before the lookup below; without a second one the cache is simply left
    // as it is.
    WithItems(s);
    OPCItem* item = s.Item(1);
    if (!item) return;
    OwnedVariant text = OwnedVariant::Str(L"text");
    VARIANT value;
    // VariantCopy clears its destination before it copies, so the VARIANT needs a valid type
    // first. Left uninitialised, a stray VT_BSTR would make it free a garbage pointer.
    VariantInit(&value);
    // The copy has a string of its own, independent of the one that text holds.
    VariantCopy(&value, text.get());
    // The item's present timestamp is handed back to it, so the setup is about the value and the
    // quality. The good quality is what Quality_Get and ReadGave look for later.
    item->UpdateCache(&value, OPC_QUALITY_GOOD, item->TimeStamp());
}

// Serves as the check for runs that have memory: the refusal is the expected outcome there, and a
// method that began to return S_OK would fail its row.
std::string NotImplemented(Scene&, HRESULT hr) { return Findings().Result(hr, {E_NOTIMPL}); }

// Shared by the cache and the device read. For the cache read the string was there beforehand and
// must still be; for the device read, which starts from WithItems alone, its presence shows that
// the call stored what it fetched.
std::string ReadGave(Scene& s, HRESULT hr) {
    OPCItem* item = s.Item(1);
    // Each type is tested before the union member it selects is read. The quality has to arrive
    // widened to VT_I4: OPC_QUALITY_GOOD is 192, which the cast to SHORT leaves at 192. The
    // timestamp is checked by type alone.
    return Findings()
        .Result(hr, {S_OK})
        .Check(IsString(s.varOut[0], L"text"), "the value")
        .Check(s.varOut[1].vt == VT_I4 && s.varOut[1].lVal == static_cast<SHORT>(OPC_QUALITY_GOOD), "the quality")
        .Check(s.varOut[2].vt == VT_DATE, "the timestamp")
        .Check(item && IsString(item->Value(), L"text"), "the cached value");
}

// Fixes the slots that ReadGave depends on: 0 for the value, 1 for the quality, 2 for the
// timestamp.
HRESULT Read(Scene& s, short source) { return Disp(s)->Read(source, &s.varOut[0], &s.varOut[1], &s.varOut[2]); }

}  // namespace

// A row gives its name, the setup, the swept call, the check for a run with memory and the check
// for a run without. The lambdas capture nothing, so whatever a call yields must be left in the
// scene for the checks to find. A row has its own failure check where more than the result
// matters, such as an out string or a cached field; the others share OutOfMemory.
std::vector<Row> ItemRows() {
    std::vector<Row> rows;

    rows.push_back({"AccessPath_Get", WithItems, [](Scene& s) { return Disp(s)->get_AccessPath(s.bstrOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(IsString(s.bstrOut.get(), L""), "empty path");
                    },
                    [](Scene& s, HRESULT hr) {
                        // By COM's rules a caller does not free an out string after a failed call,
                        // so one left here would leak.
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(!s.bstrOut.get(), "a string came back");
                    }});
    rows.push_back({"AccessRights_Get", WithItems, [](Scene& s) { return Disp(s)->get_AccessRights(&s.longOut); },
                    [](Scene& s, HRESULT hr) {
                        // Equality, not a mask test: the flags are 1 and 2, so only 3 passes, and
                        // a missing or an extra bit fails.
                        return Findings().Result(hr, {S_OK}).Check(s.longOut == (OPC_READABLE | OPC_WRITEABLE),
                                                                   "rights");
                    },
                    OutOfMemory});
    rows.push_back({"Active_Get", WithItems, [](Scene& s) { return Disp(s)->get_Active(&s.boolOut); },
                    [](Scene& s, HRESULT hr) {
                        // VARIANT_TRUE is -1, so a getter that hands out a plain 1 fails.
                        return Findings().Result(hr, {S_OK}).Check(s.boolOut == VARIANT_TRUE, "active");
                    },
                    OutOfMemory});
    rows.push_back({"Active_Put", WithItems, [](Scene& s) { return Disp(s)->put_Active(VARIANT_FALSE); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.Item(1)->Active() == 0, "cached flag");
                    },
                    [](Scene& s, HRESULT hr) {
                        // The item starts out active, so a flag cleared before the call failed
                        // would show up as 0.
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(s.Item(1)->Active() != 0,
                                                                            "the cached flag changed");
                    }});
    rows.push_back({"Reserved1", WithItems, [](Scene& s) { return Disp(s)->Reserved1(0); }, NotImplemented,
                    OutOfMemory});
    // The items' client handles start at 100, which makes the second one's 101.
    rows.push_back({"ClientHandle_Get", WithItems, [](Scene& s) { return Disp(s)->get_ClientHandle(&s.longOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.longOut == 101, "101"); },
                    OutOfMemory});
    // 5 differs from the 101 the item starts with, so a put that stored nothing cannot pass.
    rows.push_back({"ClientHandle_Put", WithItems, [](Scene& s) { return Disp(s)->put_ClientHandle(5); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.Item(1)->ClientHandle() == 5, "5");
                    },
                    OutOfMemory});
    rows.push_back({"ItemID_Get", WithItems, [](Scene& s) { return Disp(s)->get_ItemID(s.bstrOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(IsString(s.bstrOut.get(), kTagIds[1]), "item ID");
                    },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(!s.bstrOut.get(), "a string came back");
                    }});
    rows.push_back({"ServerHandle_Get", WithItems, [](Scene& s) { return Disp(s)->get_ServerHandle(&s.longOut); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.longOut == s.handles[1], "handle");
                    },
                    OutOfMemory});
    // 0 is VT_EMPTY, the type an item has before one is requested; the failing
    // RequestedDataType_Put expects to find it unchanged.
    rows.push_back({"RequestedDataType_Get", WithItems,
                    [](Scene& s) { return Disp(s)->get_RequestedDataType(&s.shortOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.shortOut == 0, "0"); },
                    OutOfMemory});
    rows.push_back({"RequestedDataType_Put", WithItems, [](Scene& s) { return Disp(s)->put_RequestedDataType(VT_R8); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.Item(1)->RequestedType() == VT_R8, "type");
                    },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(s.Item(1)->RequestedType() == VT_EMPTY,
                                                                            "the cached type changed");
                    }});
    // "S_OK whatever VariantCopy returns": without memory for the string
    // the caller gets S_OK and what VariantCopy left, no string.
    rows.push_back({"Value_Get", WithCachedString, [](Scene& s) { return Disp(s)->get_Value(&s.varOut[0]); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(IsString(s.varOut[0], L"text"), "value");
                    },
                    [](Scene& s, HRESULT hr) {
                        const VARIANT& v = s.varOut[0];
                        // Two outcomes count as no string: VT_EMPTY, or VT_BSTR with a null
                        // pointer. The type is tested first because bstrVal means something only
                        // for VT_BSTR.
                        return Findings().Result(hr, {S_OK}).Check(
                            v.vt == VT_EMPTY || (v.vt == VT_BSTR && !v.bstrVal),
                            "neither the value nor an empty one: " + VarTypeText(v.vt));
                    }});
    rows.push_back({"Value_Put",
                    [](Scene& s) {
                        WithItems(s);
                        // The scene owns the argument, so it outlives the setup and is still there
                        // when the call passes it by value.
                        s.in[0] = OwnedVariant::I4(1);
                    },
                    [](Scene& s) { return Disp(s)->put_Value(*s.in[0].get()); }, NotImplemented, OutOfMemory});
    // Needs the cached string's setup: an item that was never updated has quality 0, not good.
    rows.push_back({"Quality_Get", WithCachedString, [](Scene& s) { return Disp(s)->get_Quality(&s.shortOut); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.shortOut == OPC_QUALITY_GOOD, "quality");
                    },
                    OutOfMemory});
    // For this row and the two after it the result alone is judged; the value handed out is not
    // compared.
    rows.push_back({"TimeStamp_Get", WithItems, [](Scene& s) { return Disp(s)->get_TimeStamp(&s.dateOut); },
                    Succeeds, OutOfMemory});
    rows.push_back({"ReadError_Get", WithItems, [](Scene& s) { return Disp(s)->get_ReadError(&s.longOut); },
                    Succeeds, OutOfMemory});
    rows.push_back({"WriteError_Get", WithItems, [](Scene& s) { return Disp(s)->get_WriteError(&s.longOut); },
                    Succeeds, OutOfMemory});
    rows.push_back({"Reserved2", WithItems, [](Scene& s) { return Disp(s)->Reserved2(0); }, NotImplemented,
                    OutOfMemory});
    rows.push_back({"Reserved3", WithItems, [](Scene& s) { return Disp(s)->Reserved3(0); }, NotImplemented,
                    OutOfMemory});

    // A read from the cache asks nothing of the server; the value is a copy.
    rows.push_back({"Read_Cache", WithCachedString, [](Scene& s) { return Read(s, OPC_DS_CACHE); }, ReadGave,
                    [](Scene& s, HRESULT hr) {
                        // Only the caller's copy may fail; the string it is made from must survive
                        // in the item.
                        return Findings()
                            .Result(hr, {E_OUTOFMEMORY})
                            .Check(IsString(s.Item(1)->Value(), L"text"), "the cached value changed");
                    }});
    // A read from the device: without memory the cache keeps what it held.
    rows.push_back({"Read_Device", WithItems, [](Scene& s) { return Read(s, OPC_DS_DEVICE); }, ReadGave,
                    [](Scene& s, HRESULT hr) {
                        OPCItem* item = s.Item(1);
                        Findings f;
                        f.Result(hr, {E_FAIL, E_OUTOFMEMORY});
                        // The copy for the caller may fail after the cache
                        // took the new value; otherwise the cache is as it was.
                        f.Check(item->Value().vt == VT_EMPTY || IsString(item->Value(), L"text"),
                                "the cached value is neither the old one nor the new one");
                        // Value and quality must change together: an empty value passes with any
                        // quality, but the string with a quality other than good means that the
                        // update was left half done.
                        f.Check(item->Value().vt == VT_EMPTY || item->Quality() == OPC_QUALITY_GOOD,
                                "the cached quality does not go with the value");
                        return std::string(f);
                    }});

    rows.push_back({"Write",
                    [](Scene& s) {
                        WithItems(s);
                        s.in[0] = OwnedVariant::Str(L"w");
                        // A marker that both checks rely on: success must replace it with S_OK,
                        // and a failed write must leave it, so neither can pass by reading the
                        // other's outcome.
                        if (s.Item(1)) s.Item(1)->SetWriteError(E_PENDING);
                    },
                    [](Scene& s) { return Disp(s)->Write(*s.in[0].get()); },
                    [](Scene& s, HRESULT hr) {
                        // Looks at the server's side of the write, found by the server handle of
                        // the same item; an item the server does not know fails the check too.
                        const FakeItem* fake = s.FakeGroup().FindItem(static_cast<OPCHANDLE>(s.handles[1]));
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Item(1)->WriteError() == S_OK, "write result")
                            .Check(fake && IsString(fake->value.get(), L"w"), "the server did not get the string");
                    },
                    [](Scene& s, HRESULT hr) {
                        // What reached the server is not examined after a failure, only that the
                        // item still holds the result set beforehand.
                        return Findings().Result(hr, {E_FAIL, E_OUTOFMEMORY}).Check(
                            s.Item(1)->WriteError() == E_PENDING, "the write result changed");
                    }});

    return rows;
}

}  // namespace talvorn::test::sweep
