// debugDump's entries on the wire (DumpEntries.h).
#include "DumpEntries.h"

#include <string>
#include <utility>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using ::android::hardware::Parcel;

status_t writeItem(Parcel& parcel, const DumpEntries& entries) {
    status_t err = parcel.writeUint32(static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; err == OK && i < entries.size(); ++i) {
        const IServiceManager::Entry& e = entries[i];
        err = parcel.writeString(e.descriptor);
        if (err == OK) err = parcel.writeString(e.name);
        if (err == OK) err = parcel.writeUint32(static_cast<uint32_t>(e.chain.size()));
        for (size_t j = 0; err == OK && j < e.chain.size(); ++j) err = parcel.writeString(e.chain[j]);
        if (err == OK) err = parcel.writeInt32(e.pid);
    }
    // After every entry, where older readers stop reading.
    for (size_t i = 0; err == OK && i < entries.size(); ++i) {
        err = parcel.writeUint64(entries[i].incarnation.number);
        if (err == OK) err = parcel.writeInt64(entries[i].incarnation.sinceMs);
    }
    return err;
}

status_t readItem(const Parcel& parcel, DumpEntries* entries) {
    entries->clear();
    uint32_t count = 0;
    status_t err = parcel.readUint32(&count);
    for (uint32_t i = 0; err == OK && i < count; ++i) {
        IServiceManager::Entry e;
        uint32_t chainLength = 0;
        err = parcel.readString(&e.descriptor);
        if (err == OK) err = parcel.readString(&e.name);
        if (err == OK) err = parcel.readUint32(&chainLength);
        for (uint32_t j = 0; err == OK && j < chainLength; ++j) {
            std::string d;
            err = parcel.readString(&d);
            if (err == OK) e.chain.push_back(std::move(d));
        }
        if (err == OK) err = parcel.readInt32(&e.pid);
        if (err == OK) entries->push_back(std::move(e));
    }
    // The incarnations follow the entries; an older daemon's reply ends
    // before them.
    const bool incarnationsFollow = parcel.dataPosition() < parcel.dataSize();
    for (size_t i = 0; err == OK && incarnationsFollow && i < entries->size(); ++i) {
        err = parcel.readUint64(&(*entries)[i].incarnation.number);
        if (err == OK) err = parcel.readInt64(&(*entries)[i].incarnation.sinceMs);
    }
    return err;
}

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
