// What a device's firmware supplies around the generated database headers,
// so that tests can compile them.
#ifndef FIRMWARE_STAND_INS_H
#define FIRMWARE_STAND_INS_H

#include "support/TestSupport.h"

namespace n2kdbtest {

// Puts four headers under out/; the generated klvN2kPGNnumbers.h, for one, includes the profile
// and the two packing headers by these names.
inline void writeStandIns(const testsupport::TempDir& dir)
{
    // The highest enumerators fill the bit-fields that hold them in the generated structures: 2047
    // needs 11 bits and 7 needs 3.
    dir.write("out/klvN2kProfile.h", "#ifndef KLVN2KPROFILE_H\n#define KLVN2KPROFILE_H\n#include <stdint.h>\n"
                                     "#define ATTRIBUTE_PACKED_ALIGNED __attribute__((packed))\n"
                                     "typedef enum { MC_NONE = 0, MC_LAST = 2047 } ManufacturerCode_e;\n"
                                     "typedef enum { IG_GLOBAL = 0, IG_MARINE = 4, IG_LAST = 7 } IndustryGroup_e;\n"
                                     "#endif\n");
    dir.write("out/klvN2kGendef.h", "#ifndef KLVN2KGENDEF_H\n#define KLVN2KGENDEF_H\n#include <stdint.h>\n"
                                    "typedef uint8_t klvUnt8;\ntypedef uint32_t klvUnt32;\ntypedef uint8_t klvBool;\n"
                                    "#define klvTrue 1\n#define klvFalse 0\n"
                                    "typedef struct { klvUnt32 id; klvBool fast; } msgTable;\n#endif\n");
    // Neither packing header has an include guard, because generated headers include the pair
    // again around successive structures, and each push needs its own pop.
    dir.write("out/klvN2kPshpack1.h", "#pragma pack(push, 1)\n");
    dir.write("out/klvN2kPoppack.h", "#pragma pack(pop)\n");
}

} // namespace n2kdbtest

#endif
