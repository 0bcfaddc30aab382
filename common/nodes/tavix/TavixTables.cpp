/*
 * Holds the constant data that decides which value goes into which bytes of which frame. A row
 * number is added to a first identifier and a column picks the field, so a cell's place is as much
 * part of the format as its text. A Doppler field is described by several tables read with the
 * same row: its key, offset and slope share a column too, while the packing kind holds for the
 * whole row. The starboard keys are not written out but derived once from the port ones. Moving a
 * row or cell changes what receivers decode, even if no text changes.
 */
#include "nodes/tavix/TavixTables.h"

#include <cstring>

// Generated once from the bridge's frame layouts; every key, offset and slope
// is part of the frame format a customer's receivers decode.

namespace TavixTables {

// Row and column give the place on the bus: "TFibreOpticMast1P" in row 3, column 2 travels in
// frame 0x503, bytes 4 and 5. The rows run from 0x500 to 0x528, and only columns 0 to 3 are sent.
// A key must equal the message's value name exactly, since one that is not found raises no error
// and just leaves its slot at 0x7FFF. Every cell needs a string, if only "", because
// interrogatorFrame reads a key's first character without a null test. The last row has three
// keys, so its fourth slot carries 0x7FFF.
const char* const keys_hyp_rb1[41][COLUMNS] = {
    {"rStrainZeroMast1P01_Umu", "rStrainZeroMast1P02_Umu", "rStrainZeroMast1P03_Umu", "rStrainZeroMast1P04_Umu", "", "", "", ""},
    {"rStrainZeroMast1P05_Umu", "rStrainZeroMast1P06_Umu", "rStrainP45Mast1P21_Umu", "rStrainN45Mast1P22_Umu", "", "", "", ""},
    {"rStrainP45Mast1P31_Umu", "rStrainN45Mast1P32_Umu", "rStrainP45Mast1P41_Umu", "rStrainN45Mast1P42_Umu", "", "", "", ""},
    {"rStrainP45Mast1P61_Umu", "rStrainN45Mast1P62_Umu", "TFibreOpticMast1P", "rStrainZeroMast1S01_Umu", "", "", "", ""},
    {"rStrainZeroMast1S02_Umu", "rStrainZeroMast1S03_Umu", "rStrainZeroMast1S04_Umu", "rStrainZeroMast1S05_Umu", "", "", "", ""},
    {"rStrainZeroMast1S06_Umu", "rStrainP45Mast1S21_Umu", "rStrainN45Mast1S22_Umu", "rStrainP45Mast1S31_Umu", "", "", "", ""},
    {"rStrainN45Mast1S32_Umu", "rStrainP45Mast1S41_Umu", "rStrainN45Mast1S42_Umu", "rStrainP45Mast1S61_Umu", "", "", "", ""},
    {"rStrainN45Mast1S62_Umu", "TFibreOpticMast1S", "rStrainZeroMast1F02_Umu", "rStrainZeroMast1F03_Umu", "", "", "", ""},
    {"rStrainZeroMast1F04_Umu", "rStrainZeroMast1F05_Umu", "rStrainZeroMast1F06_Umu", "rStrainP45Mast1ShearWeb21_Umu", "", "", "", ""},
    {"rStrainN45Mast1ShearWeb22_Umu", "rStrainP45Mast1ShearWeb31_Umu", "rStrainN45Mast1ShearWeb32_Umu", "rStrainP45Mast1ShearWeb41_Umu", "", "", "", ""},
    {"rStrainN45Mast1ShearWeb42_Umu", "rStrainP45Mast1ShearWeb61_Umu", "rStrainP45Mast1ShearWeb62_Umu", "TFibreOpticMast1F", "", "", "", ""},
    {"rStrainZeroUpperShroud1P01_Umu", "TFibreOpticUpperShroud1P", "rStrainZeroUpperShroud1S01_Umu", "TFibreOpticUpperShroud1S", "", "", "", ""},
    {"rStrainZeroLowerShroud1P01_Umu", "TFibreOpticLowerShroud1P", "rStrainZeroLowerShroud1S01_Umu", "TFibreOpticLowerShroud1S", "", "", "", ""},
    {"rStrainZeroHull1PF03_Umu", "rStrainZeroHull1PF04_Umu", "rStrainZeroHull1PA02_Umu", "rStrainZeroHull1PA01_Umu", "", "", "", ""},
    {"rStrainP45Hull1TopsidePF21_Umu", "rStrainN45Hull1TopsidePF22_Umu", "rStrainP45Hull1Topside1PF11_Umu", "rStrainP45Hull1Topside1PF12_Umu", "", "", "", ""},
    {"rStrainZeroHull1Deck1PF03_Umu", "rStrainZeroHull1DeckPF04_Umu", "rStrainZeroHull1DeckPA02_Umu", "rStrainZeroHull1DeckPA01_Umu", "", "", "", ""},
    {"TFibreOpticHull1DeckPF", "TFibreOpticHull1PA", "rStrainZeroHull1SF03_Umu", "rStrainZeroHull1SF04_Umu", "", "", "", ""},
    {"rStrainZeroHull1SA02_Umu", "rStrainZeroHull1SA01_Umu", "rStrainP45Hull1TopsideSF21_Umu", "rStrainN45Hull1TopsideSF22_Umu", "", "", "", ""},
    {"rStrainP45Hull1TopsideSF11_Umu", "rStrainP45Hull1TopsideSF12_Umu", "rStrainZeroHull1DeckSF03_Umu", "rStrainZeroHull1DeckSF04_Umu", "", "", "", ""},
    {"rStrainZeroHull1DeckSA02_Umu", "rStrainZeroHull1DeckSA01_Umu", "TFibreOpticHull1SA", "rStrainZeroRudder1UpperS01_Umu", "", "", "", ""},
    {"rStrainZeroRudder1UpperS02_Umu", "rStrainZeroRudder1UpperP02_Umu", "rStrainZeroRudder1UpperP01_Umu", "rStrainZeroRudder1LowerS03_Umu", "", "", "", ""},
    {"rStrainZeroRudder1LowerS04_Umu", "rStrainZeroRudder1LowerS05_Umu", "rStrainZeroRudder1LowerP03_Umu", "rStrainZeroRudder1LowerP04_Umu", "", "", "", ""},
    {"rStrainZeroRudder1LowerP05_Umu", "rStrainZeroElevator1S06_Umu", "rStrainZeroElevator1S07_Umu", "rStrainZeroElevator1P06_Umu", "", "", "", ""},
    {"rStrainZeroElevator1P07_Umu", "TFibreOpticElevator1", "rStrainZeroBoard3PI11_Umu", "rStrainZeroBoard3PI12_Umu", "", "", "", ""},
    {"rStrainZeroBoard3PI13_Umu", "rStrainZeroBoard3PI02_Umu", "rStrainZeroBoard3PI31_Umu", "rStrainP45Board3PI32_Umu", "", "", "", ""},
    {"rStrainN45Board3PI33_Umu", "rStrainZeroBoard3PI41_Umu", "rStrainP45Board3PI42_Umu", "rStrainN45Board3PI43_Umu", "", "", "", ""},
    {"TFibreOpticBoard3PI", "rStrainZeroBoard3PO11_Umu", "rStrainP45Board3PO12_Umu", "rStrainN45Board3PO13_Umu", "", "", "", ""},
    {"rStrainZeroBoard3PO02_Umu", "rStrainZeroBoard3PO31_Umu", "rStrainP45Board3PO32_Umu", "rStrainN45Board3PO33_Umu", "", "", "", ""},
    {"rStrainZeroBoard3PO41_Umu", "rStrainP45Board3PO42_Umu", "rStrainN45Board3PO43_Umu", "TFibreOpticBoard3PO", "", "", "", ""},
    {"rStrainZeroWing1SI11_Umu", "rStrainP45Wing1SI12_Umu", "rStrainN45Wing1SI13_Umu", "rStrainZeroWing1SI02_Umu", "", "", "", ""},
    {"rStrainZeroWing1SI03_Umu", "rStrainZeroWing1SO11_Umu", "rStrainP45Wing1SO12_Umu", "rStrainN45Wing1SO13_Umu", "", "", "", ""},
    {"rStrainZeroWing1SO02_Umu", "rStrainZeroWing1SO03_Umu", "TFibreOpticWing1SI", "TFibreOpticWing1SO", "", "", "", ""},
    {"TFibreOpticHull1DeckSF", "rStrainZeroBoard7SI11_Umu", "rStrainP45Board7SI12_Umu", "rStrainN45Board7SI13_Umu", "", "", "", ""},
    {"rStrainZeroBoard7SI02_Umu", "rStrainZeroBoard7SI31_Umu", "rStrainP45Board7SI32_Umu", "rStrainN45Board7SI33_Umu", "", "", "", ""},
    {"rStrainZeroBoard7SI41_Umu", "rStrainP45Board7SI42_Umu", "rStrainN45Board7SI43_Umu", "TFibreOpticBoard7SI", "", "", "", ""},
    {"rStrainZeroBoard7SO11_Umu", "rStrainP45Board7SO12_Umu", "rStrainN45Board7SO13_Umu", "rStrainZeroBoard7SO02_Umu", "", "", "", ""},
    {"rStrainZeroBoard7SO31_Umu", "rStrainP45Board7SO32_Umu", "rStrainN45Board7SO33_Umu", "rStrainZeroBoard7SO41_Umu", "", "", "", ""},
    {"rStrainP45Board7SO42_Umu", "rStrainN45Board7SO43_Umu", "TFibreOpticBoard7SO", "rStrainZeroWing2PI11_Umu", "", "", "", ""},
    {"rStrainZeroWing2PI02_Umu", "rStrainZeroWing2PI03_Umu", "rStrainZeroWing2PO11_Umu", "rStrainP45Wing2PO12_Umu", "", "", "", ""},
    {"rStrainN45Wing2PO13_Umu", "rStrainZeroWing2PO02_Umu", "rStrainZeroWing2PO03_Umu", "TFibreOpticWing2PI", "", "", "", ""},
    {"TFibreOpticWing1PO", "rStrainN45Wing2PI13_Umu", "rStrainP45Wing2PI12_Umu", "", "", "", "", ""},
};

// Rows 0 to 12, for mast and shrouds, keep the slot order of RB1 with the 1 dropped from the
// names; from row 13 on the layouts part. "rStrainZeroRudderUpperS01_Umu" is in frame 0x515, bytes
// 4 and 5, while its RB1 counterpart is in frame 0x513, bytes 6 and 7. An edit to one table can
// therefore not be carried to the other by row number. The 45 rows reach 0x52C, whose single key
// leaves slots 1 to 3 at 0x7FFF. A new key there belongs in the first empty slot, since a gap ends
// the row.
const char* const keys_hyp_rb2[45][COLUMNS] = {
    {"rStrainZeroMastP01_Umu", "rStrainZeroMastP02_Umu", "rStrainZeroMastP03_Umu", "rStrainZeroMastP04_Umu", "", "", "", ""},
    {"rStrainZeroMastP05_Umu", "rStrainZeroMastP06_Umu", "rStrainP45MastP21_Umu", "rStrainN45MastP22_Umu", "", "", "", ""},
    {"rStrainP45MastP31_Umu", "rStrainN45MastP32_Umu", "rStrainP45MastP41_Umu", "rStrainN45MastP42_Umu", "", "", "", ""},
    {"rStrainP45MastP61_Umu", "rStrainN45MastP62_Umu", "TFibreOpticMastP", "rStrainZeroMastS01_Umu", "", "", "", ""},
    {"rStrainZeroMastS02_Umu", "rStrainZeroMastS03_Umu", "rStrainZeroMastS04_Umu", "rStrainZeroMastS05_Umu", "", "", "", ""},
    {"rStrainZeroMastS06_Umu", "rStrainP45MastS21_Umu", "rStrainN45MastS22_Umu", "rStrainP45MastS31_Umu", "", "", "", ""},
    {"rStrainN45MastS32_Umu", "rStrainP45MastS41_Umu", "rStrainN45MastS42_Umu", "rStrainP45MastS61_Umu", "", "", "", ""},
    {"rStrainN45MastS62_Umu", "TFibreOpticMastS", "rStrainZeroMastF02_Umu", "rStrainZeroMastF03_Umu", "", "", "", ""},
    {"rStrainZeroMastF04_Umu", "rStrainZeroMastF05_Umu", "rStrainZeroMastF06_Umu", "rStrainP45MastShearWeb21_Umu", "", "", "", ""},
    {"rStrainN45MastShearWeb22_Umu", "rStrainP45MastShearWeb31_Umu", "rStrainN45MastShearWeb32_Umu", "rStrainP45MastShearWeb41_Umu", "", "", "", ""},
    {"rStrainN45MastShearWeb42_Umu", "rStrainP45MastShearWeb61_Umu", "rStrainP45MastShearWeb62_Umu", "TFibreOpticMastF", "", "", "", ""},
    {"rStrainZeroUpperShroudP01_Umu", "TFibreOpticUpperShroudP", "rStrainZeroUpperShroudS01_Umu", "TFibreOpticUpperShroudS", "", "", "", ""},
    {"rStrainZeroLowerShroudP01_Umu", "TFibreOpticLowerShroudP", "rStrainZeroLowerShroudS01_Umu", "TFibreOpticLowerShroudS", "", "", "", ""},
    {"rStrainZeroHullPA01_Umu", "rStrainZeroHullPA02_Umu", "rStrainZeroHullPF03_Umu", "rStrainZeroHullPF04_Umu", "", "", "", ""},
    {"TFibreOpticHullPA", "rStrainP45HullTopsidePF21_Umu", "rStrainN45HullTopsidePF22_Umu", "rStrainP45HullTopsidePF11_Umu", "", "", "", ""},
    {"rStrainP45HullTopsidePF12_Umu", "rStrainZeroHullDeckPA01_Umu", "rStrainZeroHullDeckPA02_Umu", "rStrainZeroHullDeckPF03_Umu", "", "", "", ""},
    {"rStrainZeroHullDeckPF04_Umu", "TFibreOpticHullDeckPF", "rStrainZeroHullSA01_Umu", "rStrainZeroHullSA02_Umu", "", "", "", ""},
    {"rStrainZeroHullSF03_Umu", "rStrainZeroHullSF04_Umu", "TFibreOpticHullSA", "rStrainP45HullTopsideSF21_Umu", "", "", "", ""},
    {"rStrainN45HullTopsideSF22_Umu", "rStrainP45HullTopsideSF11_Umu", "rStrainP45HullTopsideSF12_Umu", "rStrainZeroHullDeckSA01_Umu", "", "", "", ""},
    {"rStrainZeroHullDeckSA02_Umu", "rStrainZeroHullDeckSF03_Umu", "rStrainZeroHullDeckSF04_Umu", "TFibreOpticHullDeckSF", "", "", "", ""},
    {"rStrainZeroHullA01_Umu", "rStrainZeroHullA02_Umu", "TFibreOpticHullA", "rStrainZeroHullF01_Umu", "", "", "", ""},
    {"rStrainZeroHullF02_Umu", "TFibreOpticHullF", "rStrainZeroRudderUpperS01_Umu", "rStrainZeroRudderUpperS02_Umu", "", "", "", ""},
    {"rStrainZeroRudderUpperP01_Umu", "rStrainZeroRudderUpperP02_Umu", "rStrainZeroRudderLowerS03_Umu", "rStrainZeroRudderLowerS04_Umu", "", "", "", ""},
    {"rStrainZeroRudderLowerS05_Umu", "rStrainZeroRudderLowerP03_Umu", "rStrainZeroRudderLowerP04_Umu", "rStrainZeroRudderLowerP05_Umu", "", "", "", ""},
    {"rStrainZeroElevatorS06_Umu", "rStrainZeroElevatorS07_Umu", "rStrainZeroElevatorP06_Umu", "rStrainZeroElevatorP07_Umu", "", "", "", ""},
    {"TFibreOpticElevator", "rStrainN45BoardPI13_Umu", "rStrainN45BoardPI43_Umu", "TFibreOpticBoardPI", "", "", "", ""},
    {"rStrainZeroBoardPI11_Umu", "rStrainZeroBoardPI21_Umu", "rStrainZeroBoardPI31_Umu", "rStrainP45BoardPI12_Umu", "", "", "", ""},
    {"rStrainP45BoardPI32_Umu", "rStrainN45BoardPI33_Umu", "rStrainZeroBoardPI41_Umu", "rStrainP45BoardPI42_Umu", "", "", "", ""},
    {"rStrainZeroBoardPO11_Umu", "rStrainP45BoardPO12_Umu", "rStrainN45BoardPO13_Umu", "rStrainZeroBoardPO21_Umu", "", "", "", ""},
    {"rStrainZeroBoardPO31_Umu", "rStrainP45BoardPO32_Umu", "rStrainN45BoardPO33_Umu", "rStrainZeroBoardPO41_Umu", "", "", "", ""},
    {"rStrainP45BoardPO42_Umu", "rStrainN45BoardPO43_Umu", "TFibreOpticBoardPO", "rStrainZeroWingSI11_Umu", "", "", "", ""},
    {"rStrainP45WingSI12_Umu", "rStrainN45WingSI13_Umu", "rStrainZeroWingSI02_Umu", "rStrainZeroWingSI03_Umu", "", "", "", ""},
    {"TFibreOpticWingSI", "rStrainZeroWingSO11_Umu", "rStrainP45WingSO12_Umu", "rStrainN45WingSO13_Umu", "", "", "", ""},
    {"rStrainZeroWingSO02_Umu", "rStrainZeroWingSO03_Umu", "TFibreOpticWingSO", "rStrainZeroBoardSI11_Umu", "", "", "", ""},
    {"rStrainP45BoardSI12_Umu", "rStrainN45BoardSI13_Umu", "rStrainZeroBoardSI21_Umu", "rStrainZeroBoardSI31_Umu", "", "", "", ""},
    {"rStrainP45BoardSI32_Umu", "rStrainN45BoardSI33_Umu", "rStrainZeroBoardSI41_Umu", "rStrainP45BoardSI42_Umu", "", "", "", ""},
    {"rStrainN45BoardSI43_Umu", "TFibreOpticBoardSI", "rStrainZeroBoardSO11_Umu", "rStrainP45BoardSO12_Umu", "", "", "", ""},
    {"rStrainN45BoardSO13_Umu", "rStrainZeroBoardSO21_Umu", "rStrainZeroBoardSO31_Umu", "rStrainP45BoardSO32_Umu", "", "", "", ""},
    {"rStrainN45BoardSO33_Umu", "rStrainZeroBoardSO41_Umu", "rStrainP45BoardSO42_Umu", "rStrainN45BoardSO43_Umu", "", "", "", ""},
    {"TFibreOpticBoardSO", "rStrainZeroWingPI11_Umu", "rStrainP45WingPI12_Umu", "rStrainN45WingPI13_Umu", "", "", "", ""},
    {"rStrainZeroWingPI02_Umu", "rStrainZeroWingPI03_Umu", "TFibreOpticWingPI", "rStrainZeroWingPO11_Umu", "", "", "", ""},
    {"rStrainP45WingPO12_Umu", "rStrainN45WingPO13_Umu", "rStrainZeroWingPO02_Umu", "rStrainZeroWingPO03_Umu", "", "", "", ""},
    {"TFibreOpticWingPO", "rStrainZeroBobstayP01_Umu", "TFibreOpticBobstay", "rStrainZeroWingPO14_Umu", "", "", "", ""},
    {"rStrainZeroWingPI14_Umu", "rStrainZeroWingSI14_Umu", "rStrainZeroWingSO14_Umu", "rStrainZeroMastF01_Umu", "", "", "", ""},
    {"TFibreOpticRudder", "", "", "", "", "", "", ""},
};

// What a column means depends on the packing kind of its row: column 1 is bytes 2 and 3 in row 0,
// bytes 4 to 7 in row 10 and byte 1 in row 12. Rows 5 to 9 repeat one pattern for the indices 1 to
// 5. The indices 11 to 45 run through rows 12 to 14 for the amplitudes and rows 14 to 16 for the
// correlations, so row 14 holds four of each. A name must contain "DVLP", from which the starboard
// name is made; without it both sides would look up the same name.
const char* const keys_dvlP[17][COLUMNS] = {
    {"bConfigDVLP", "aBrgDVLP", "aPitchDVLP", "aRollDVLP", "", "", "", ""},
    {"NCellsDVLP", "NCSysDVLP", "NBeamsDVLP", "xCellDVLP", "xBlankingDVLP", "VBatteryDVLP", "", ""},
    {"UxMagnetometerDVLP", "UyMagnetometerDVLP", "UzMagnetometerDVLP", "TDVLP", "", "", "", ""},
    {"d2xDVLP", "d2yDVLP", "d2zDVLP", "vSoundDVLP", "", "", "", ""},
    {"rVelocityScalingDVLP", "bErrorDVLP", "bStatusDVLP", "", "", "", "", ""},
    {"dxDVLP1_RTwater", "dyDVLP1_RTwater", "dzDVLP1A_RTwater", "dzDVLP1B_RTwater", "", "", "", ""},
    {"dxDVLP2_RTwater", "dyDVLP2_RTwater", "dzDVLP2A_RTwater", "dzDVLP2B_RTwater", "", "", "", ""},
    {"dxDVLP3_RTwater", "dyDVLP3_RTwater", "dzDVLP3A_RTwater", "dzDVLP3B_RTwater", "", "", "", ""},
    {"dxDVLP4_RTwater", "dyDVLP4_RTwater", "dzDVLP4A_RTwater", "dzDVLP4B_RTwater", "", "", "", ""},
    {"dxDVLP5_RTwater", "dyDVLP5_RTwater", "dzDVLP5A_RTwater", "dzDVLP5B_RTwater", "", "", "", ""},
    {"daxDVLP", "dayDVLP", "", "", "", "", "", ""},
    {"dazDVLP", "pDVLP", "", "", "", "", "", ""},
    {"rAmplitudeDVLP11_UdB", "rAmplitudeDVLP12_UdB", "rAmplitudeDVLP13_UdB", "rAmplitudeDVLP14_UdB", "rAmplitudeDVLP15_UdB", "rAmplitudeDVLP21_UdB", "rAmplitudeDVLP22_UdB", "rAmplitudeDVLP23_UdB"},
    {"rAmplitudeDVLP24_UdB", "rAmplitudeDVLP25_UdB", "rAmplitudeDVLP31_UdB", "rAmplitudeDVLP32_UdB", "rAmplitudeDVLP33_UdB", "rAmplitudeDVLP34_UdB", "rAmplitudeDVLP35_UdB", "rAmplitudeDVLP41_UdB"},
    {"rAmplitudeDVLP42_UdB", "rAmplitudeDVLP43_UdB", "rAmplitudeDVLP44_UdB", "rAmplitudeDVLP45_UdB", "rCorrelationDVLP11", "rCorrelationDVLP12", "rCorrelationDVLP13", "rCorrelationDVLP14"},
    {"rCorrelationDVLP15", "rCorrelationDVLP21", "rCorrelationDVLP22", "rCorrelationDVLP23", "rCorrelationDVLP24", "rCorrelationDVLP25", "rCorrelationDVLP31", "rCorrelationDVLP32"},
    {"rCorrelationDVLP33", "rCorrelationDVLP34", "rCorrelationDVLP35", "rCorrelationDVLP41", "rCorrelationDVLP42", "rCorrelationDVLP43", "rCorrelationDVLP44", "rCorrelationDVLP45"},
};

// The value that code 0 stands for, subtracted before the division by the slope; anything below it
// is also sent as 0. For pitch and roll in row 0, -3.2767 is 32767 steps of 0.0001, so codes 0 to
// 65534 span -3.2767 to 3.2767 and 65535 is left for the invalid code. Column 0 of rows 5 to 9 is
// lopsided: -10.000641 is 13107 steps of 0.000763, which puts the top near 40.0018. Change offset
// and slope as a pair. Row 4 is not scaled from here: dvlFrame adds 127 itself, so its -127 must
// agree with that code.
const float offset_dvl[DVL_ROWS][COLUMNS] = {
    {0.0f, 0.0f, -3.2767f, -3.2767f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-26.2136f, -26.2136f, -26.2136f, -327.67f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-19.6602f, -19.6602f, -19.6602f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-127.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-10.000641f, -20.020638f, -20.020638f, -20.020638f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-10.000641f, -20.020638f, -20.020638f, -20.020638f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-10.000641f, -20.020638f, -20.020638f, -20.020638f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-10.000641f, -20.020638f, -20.020638f, -20.020638f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-10.000641f, -20.020638f, -20.020638f, -20.020638f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-21.5f, -21.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {-21.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
};

const float slope_dvl[DVL_ROWS][COLUMNS] = {
    {1.0f, 0.0001f, 0.0001f, 0.0001f, 0.0f, 0.0f, 0.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 0.001f, 0.01f, 0.001f, 0.0f, 0.0f},
    {0.0008f, 0.0008f, 0.0008f, 0.01f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0006f, 0.0006f, 0.0006f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.000763f, 0.000611f, 0.000611f, 0.000611f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.000763f, 0.000611f, 0.000611f, 0.000611f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.000763f, 0.000611f, 0.000611f, 0.000611f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.000763f, 0.000611f, 0.000611f, 0.000611f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.000763f, 0.000611f, 0.000611f, 0.000611f, 0.0f, 0.0f, 0.0f, 0.0f},
    {1e-8f, 1e-8f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {1e-8f, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
    {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f},
    {0.5f, 0.5f, 0.5f, 0.5f, 0.004f, 0.004f, 0.004f, 0.004f},
    {0.004f, 0.004f, 0.004f, 0.004f, 0.004f, 0.004f, 0.004f, 0.004f},
    {0.004f, 0.004f, 0.004f, 0.004f, 0.004f, 0.004f, 0.004f, 0.004f},
};

// One kind per row, each filling eight bytes: four 16-bit fields in rows 0, 2, 3 and 5 to 9, two
// 32-bit fields in rows 10 and 11, eight bytes in rows 12 to 16, and mixed layouts in rows 1 and
// 4. The kind also fixes how many columns dvlFrame reads, so a key beyond them is not sent. Moving
// a row means moving its keys, offsets, slopes and kind together, and it changes the identifier:
// row 10 is 0x60A on port and 0x62A on starboard. A new kind needs its own case in dvlFrame, or
// its frames carry only zeros.
const DvlKind kind_dvl[DVL_ROWS] = {DvlKind::Fields16, DvlKind::CellConfiguration, DvlKind::Fields16, DvlKind::Fields16, DvlKind::Status, DvlKind::Fields16, DvlKind::Fields16, DvlKind::Fields16, DvlKind::Fields16, DvlKind::Fields16, DvlKind::Fields32, DvlKind::Fields32, DvlKind::Fields8, DvlKind::Fields8, DvlKind::Fields8, DvlKind::Fields8, DvlKind::Fields8};

// The reference is to a single table that lives until the program ends, so callers may keep it.
// The port names are its only source: a key added or renamed there needs no second edit for
// starboard.
const std::array<std::array<std::string, COLUMNS>, DVL_ROWS>& keys_dvlS()
{
    // A local static is built by the first caller while any others wait, so threads may ask for it
    // at the same time. keys_dvlP holds only string literals and is ready before any code runs, so
    // even a call made before main finds it filled.
    static const auto table = [] {
        std::array<std::array<std::string, COLUMNS>, DVL_ROWS> t;
        for (size_t r = 0; r < DVL_ROWS; ++r)
            for (size_t c = 0; c < COLUMNS; ++c) {
                std::string key = keys_dvlP[r][c];
                const size_t at = key.find("DVLP");
                // An empty cell has no match and stays "", which keeps it unused on starboard too.
                // Only the first match is replaced, and the rest of the name is kept:
                // "dxDVLP1_RTwater" becomes "dxDVLS1_RTwater".
                if (at != std::string::npos)
                    key.replace(at, 4, "DVLS");
                t[r][c] = key;
            }
        return t;
    }();
    return table;
}

// This test alone picks the scale of an interrogator slot: 25 becomes 40959 under a key with
// "TFibre" but 32931 under any other, so renaming a key can change its code. The text may stand
// anywhere in the key, and case counts. An empty key gives false; a null pointer is not allowed,
// as strstr needs a string.
bool isTemperature(const char* key) { return strstr(key, "TFibre") != nullptr; }

} // namespace TavixTables
