#include "mp_gui_base.h"

#include "mp_gui_pin.h"

#include <stdexcept>

namespace gmpi {

MpGuiBase::MpGuiBase(IMpUnknown* hostObject) {
    // Only the stored pointer counts; a host may answer with any code.
    if (hostObject) hostObject->queryInterface(MP_IID_GUI_HOST, reinterpret_cast<void**>(&host));
    if (!host) throw std::runtime_error("host Interfaces not supported");
}

int32_t MpGuiBase::queryInterface(const MpGuid& iid, void** returnInterface) {
    if (iid == MP_IID_UNKNOWN || iid == MP_IID_USER_INTERFACE) {
        *returnInterface = static_cast<IMpUserInterface*>(this);
        addRef();
        return Ok;
    }
    *returnInterface = nullptr;
    return Unsupported;
}

int32_t MpGuiBase::addRef() {
    return ++referenceCount;
}

int32_t MpGuiBase::release() {
    if (--referenceCount != 0) return referenceCount;
    delete this;
    return 0;
}

int32_t MpGuiBase::setPinValue(int32_t pinId, int32_t voice, int32_t size, const void* data) {
    const auto found = guiPins.find(pinId);
    if (found == guiPins.end()) return Failed;
    found->second->storeRaw(voice, size, data); // the module learns of it on announcePin
    return Ok;
}

int32_t MpGuiBase::announcePin(int32_t pinId, int32_t voice) {
    const auto found = guiPins.find(pinId);
    if (found == guiPins.end()) return Failed;
    found->second->notify(voice);
    return Ok;
}

// No module of this system uses the hooks; they keep their places in the table.
int32_t MpGuiBase::hostHook1() {
    return Ok;
}
int32_t MpGuiBase::hostHook2(int32_t, int32_t, int32_t) {
    return Ok;
}
int32_t MpGuiBase::hostHook3() {
    return Ok;
}
int32_t MpGuiBase::hostHook4(int32_t) {
    return Ok;
}

void MpGuiBase::transmitPin(const MpGuiPinSimpleBase& pin) {
    host->transmitPinValue(pin.getId(), pin.rawSize(), pin.rawValue(), 0); // result not needed
}

} // namespace gmpi
