#pragma once
// The fields of a device record, each with the message that fills it and the
// way it is read from a decoded entry and kept in the device file. One table
// drives the merge of decoded messages, the device file and its loader.

#include "N2kXmlRegistry.h"

#include <cstddef>
#include <cstdint>

namespace n2kregistry {

// The message that fills a field: address claim, product information,
// configuration information.
enum Group : uint8_t { AC = 0, PI = 1, CI = 2, COMPUTED = 3 };

// Number: the entry's value, its low bits kept. Text: the entry's text (a
// state name or a number in decimal). Bytes: the entry's bytes read as UTF-8,
// white space simplified.
enum class Kind : uint8_t { Number, Text, Bytes };

struct DeviceField {
    const char* name;
    Group group;
    Kind kind;
    uint8_t bits;                         // Number: 8, 16 or 32
    uint32_t (*getNumber)(const sDeviceInfo&);
    void (*setNumber)(sDeviceInfo&, uint32_t);
    QString sDeviceInfo::*text;

    // Stores the entry into `d`; true when the field changed (always when
    // its group was not defined yet).
    bool store(sDeviceInfo& d, const sDispValue& e, bool groupDefined) const;
    QString fileText(const sDeviceInfo& d) const;
    // From the file's text; a text that is not a number gives 0.
    void fromFileText(sDeviceInfo& d, const QString& text) const;
};

// The 19 decoded fields then "Instance", in the order of the device file.
const DeviceField* fields(size_t* count);
// A decoded field (never "Instance") by its entry name, null for others.
const DeviceField* findDecodedField(const QString& name);

bool groupDefined(const sDeviceInfo& d, Group g);
// Numbers 0, texts empty.
void clearGroup(sDeviceInfo& d, Group g);

// The 32 low bits of an entry's number (a number that is not one gives 0).
uint32_t entryNumber(const sDispValue& e);
QString entryText(const sDispValue& e);

} // namespace n2kregistry
