// The binary contract between a Kolvandra host and a module library: interfaces with COM
// layout, their identifiers, result codes, the per-block event record and the code tables.
// Everything here crosses the library boundary, so layouts, orders and values are fixed.
//
// Every operation of the boundary says where it runs:
//   [load]          the library's static initialisation and its exit list, under the loader
//   [main thread]   the host's thread that obtains the factory, creates and prepares objects
//   [audio thread]  the host's processing thread, inside an audio object's process
//   [GUI thread]    the host's user-interface thread, with a GUI object
//   [never called]  nothing in the system calls it; it keeps its place in the table
// The host calls one object one call at a time, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The calling convention of everything that crosses the library boundary. Interface operations
// follow the COM rules, which fix __stdcall on 32-bit Windows. MP_GetFactory could have used
// the C default; we chose to give it the same convention so that a host calls every function
// of a library the same way.
#if defined(_WIN32) && !defined(_WIN64)
#define MP_STDCALL __stdcall
#else
#define MP_STDCALL
#endif

namespace gmpi {

// A 16-byte interface identifier in the standard GUID layout (integers little-endian).
struct MpGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(MpGuid) == 16, "an identifier is 16 bytes");

// Two identifiers name the same interface only if all 16 bytes are equal.
inline bool operator==(const MpGuid& a, const MpGuid& b) {
    return std::memcmp(&a, &b, sizeof(MpGuid)) == 0;
}
inline bool operator!=(const MpGuid& a, const MpGuid& b) {
    return !(a == b);
}

// The table's bytes exactly as hosts send them. The first one is close to, but not, COM's own
// IUnknown identifier: hosts compare all 16 bytes against this literal.
inline constexpr MpGuid MP_IID_UNKNOWN = {
    0x00000000, 0x0000, 0xC000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr MpGuid MP_IID_PLUGIN = {
    0x2B0DFC7E, 0xA539, 0x49CD, {0xB7, 0x2D, 0x32, 0xFF, 0x9D, 0xF0, 0xD9, 0xE4}};
inline constexpr MpGuid MP_IID_FACTORY = {
    0x9A7904B7, 0x7F7F, 0x4D61, {0xB5, 0x58, 0xC1, 0xA6, 0x69, 0x5B, 0xB6, 0x38}};

// Result codes of every interface operation.
enum ReturnCode : int32_t {
    Ok = 0,
    Failed = -1,      // the operation failed while running (an exception was caught)
    Unsupported = -2, // no such interface, module id, sub-type or creation function
};

// Event type codes of HostEvent::type; other codes are passed over.
enum EventType : int32_t {
    PinValue = 100,    // new value for a control pin; the payload is the value's bytes
    StreamStart = 101, // an audio input starts streaming (its samples vary)
    StreamStop = 102,  // an audio input holds one constant from the event's time on
    PinMessage = 103,  // any other event for one pin
    GraphStart = 104,  // the processing graph starts; addresses no pin
};

// What a pin reports through its data type operation.
enum PinDatatype : int32_t {
    DatatypeInt = 0, // 32-bit signed integer, audio-side control pins
    DatatypeText = 1,
    DatatypeBool = 4,
    DatatypeAudio = 5,
    DatatypeFloat = 6,
    DatatypeGuiInt = 8, // 32-bit signed integer, GUI pins
};

enum PinDirection : int32_t {
    DirectionIn = 0,  // host to module
    DirectionOut = 1, // module to host
};

// The sub-type passed to createInstance.
enum SubType : int32_t {
    SubTypeAudio = 0, // the DSP object, an IMpPlugin
    SubTypeGui = 1,   // the GUI object, an IMpUserInterface
};

// The host's event record. Host-owned, read-only for modules and valid only during the
// process call that hands it over; the events of a block form a list in ascending time.
struct HostEvent {
    int32_t time;             // sample position within the block at which the event takes effect
    int32_t type;             // an EventType
    int32_t pinId;            // the pin addressed (PinValue to PinMessage)
    int32_t size;             // payload length in bytes
    uint8_t inlinePayload[8]; // the payload itself when data is null
    void* data;               // the payload's address, when not null
    HostEvent* next;          // the next event of the block, or null

    // [audio thread] The payload's bytes: at data when it is not null, else inline.
    const void* payload() const { return data ? data : inlinePayload; }
};

// The 32-bit layout is the one hosts build; wider pointers keep the order and widths.
static_assert(offsetof(HostEvent, time) == 0, "HostEvent layout");
static_assert(offsetof(HostEvent, type) == 4, "HostEvent layout");
static_assert(offsetof(HostEvent, pinId) == 8, "HostEvent layout");
static_assert(offsetof(HostEvent, size) == 12, "HostEvent layout");
static_assert(offsetof(HostEvent, inlinePayload) == 16, "HostEvent layout");
static_assert(offsetof(HostEvent, data) == 24, "HostEvent layout");
static_assert(offsetof(HostEvent, next) == 24 + sizeof(void*), "HostEvent layout");
static_assert(sizeof(void*) != 4 || sizeof(HostEvent) == 32, "HostEvent is 32 bytes");

// Every interface begins with these three operations.
class IMpUnknown {
public:
    // [main thread] [GUI thread] Stores the interface asked for and adds a reference: Ok; for
    // an identifier the object does not support stores null: Unsupported.
    virtual int32_t MP_STDCALL queryInterface(const MpGuid& iid, void** returnInterface) = 0;
    // [main thread] [GUI thread] Adds one reference; returns the new count.
    virtual int32_t MP_STDCALL addRef() = 0;
    // [main thread] [GUI thread] Drops one reference and returns the new count; at 0 the
    // object destroys itself.
    virtual int32_t MP_STDCALL release() = 0;
};

// The audio (DSP) object of a module.
class IMpPlugin : public IMpUnknown {
public:
    // [main thread] Prepares the object before processing; Ok.
    virtual int32_t MP_STDCALL open() = 0;
    // [main thread] Hands a pin the host's sample buffer; Failed for an unknown pin.
    virtual int32_t MP_STDCALL assignBuffer(int32_t pinId, float* buffer) = 0;
    // [audio thread] Processes one block; events is a time-ordered list or null. Returns
    // nothing and throws nothing.
    virtual void MP_STDCALL process(int32_t count, const HostEvent* events) = 0;
    // [never called] Ignores its three 32-bit arguments; Ok.
    virtual int32_t MP_STDCALL receiveMessage(int32_t a, int32_t b, int32_t c) = 0;
};

// The library's factory, reached through MP_GetFactory.
class IMpFactory : public IMpUnknown {
public:
    // [main thread] Creates the object of a module id and sub-type and stores it with one
    // reference: Ok; Unsupported for an unknown id or sub-type or a missing creation
    // function; Failed when creation fails. Null is stored on every failure.
    virtual int32_t MP_STDCALL createInstance(const char16_t* moduleId, int32_t subType,
                                              IMpUnknown* host, void** returnInterface) = 0;
    // [main thread] Stores the SDK version number and writes the version text, truncated to
    // the capacity (in 16-bit units, terminator included); Ok.
    virtual int32_t MP_STDCALL describeSdk(int32_t* version, int32_t capacity, char16_t* text) = 0;
};

// [main thread] Builds a new module object around the host object and returns it with
// reference count 0; throws when it cannot.
using CreateFunction = IMpUnknown* (*)(IMpUnknown* host);

} // namespace gmpi

// [main thread] The one exported function of every module library: stores the factory (as
// IMpUnknown) and returns Ok; it cannot fail.
extern "C" int32_t MP_STDCALL MP_GetFactory(void** returnInterface);
