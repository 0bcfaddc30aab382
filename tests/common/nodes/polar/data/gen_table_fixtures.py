#!/usr/bin/python3
"""Writes the polar and upwash table file fixtures and cases.json, the
expected result of reading each: the message, or the raw table, its size and
the speeds of the speed lines. Run it from this directory; its output is
committed."""
import json

cases = []


def tab(*cells):
    return "\t".join(str(c) for c in cells)


def flat(rows, cols):
    out = []
    for r in rows:
        out += [float(c) for c in r] + [0.0] * (cols - len(r))
    return out


def add(kind, fmt, name, content, message="", rows=None, size=None, tws=None):
    with open(name, "wb") as f:
        f.write(content.encode("latin-1"))
    case = {"kind": kind, "format": fmt, "file": name, "message": message}
    if not message:
        case["size"] = size
        case["raw"] = flat(rows, size[1]) if rows else []
        case["tws"] = tws
    cases.append(case)


WTP_HEADER = "\tv1\ta1\tv2\ta2\tv3\ta3\n"
WTP_ROWS = [[6.0, 4.50, 45, 5.20, 90, 5.00, 150], [10.0, 6.00, 40, 6.80, 90, 6.40, 150]]
WTP_TEXT = "".join(tab(*r) + "\n" for r in WTP_ROWS)

# ---- Polar WTP (".d") ------------------------------------------------------
add("polar", 0, "wtp_example.d", WTP_HEADER + WTP_TEXT, rows=WTP_ROWS, size=[2, 7, 3], tws=[6, 10])
add("polar", 0, "wtp_crlf.d", (WTP_HEADER + WTP_TEXT).replace("\n", "\r\n"), rows=WTP_ROWS, size=[2, 7, 3],
    tws=[6, 10])
add("polar", 0, "wtp_no_final_newline.d", WTP_HEADER + WTP_TEXT[:-1], rows=WTP_ROWS, size=[2, 7, 3], tws=[6, 10])
add("polar", 0, "wtp_blank_after_header.d", WTP_HEADER + "\n" + WTP_TEXT, rows=WTP_ROWS, size=[2, 7, 3],
    tws=[6, 10])
add("polar", 0, "wtp_blank_ends_table.d", WTP_HEADER + tab(*WTP_ROWS[0]) + "\n\r\n" + tab(*WTP_ROWS[1]) + "\n",
    rows=WTP_ROWS[:1], size=[1, 7, 3], tws=[6])
add("polar", 0, "wtp_two_blanks.d", WTP_HEADER + "\n\n" + WTP_TEXT, rows=[], size=[0, 0, 0], tws=[])
rows21 = [[float(4 + i), 5.0, 45, 6.0, 90] for i in range(20)]
add("polar", 0, "wtp_21_rows.d", "\tv1\ta1\tv2\ta2\n" + "".join(tab(*r) + "\n" for r in rows21) + "not a row\n",
    rows=rows21, size=[20, 5, 2], tws=[r[0] for r in rows21])
add("polar", 0, "wtp_spaces_only.d", WTP_HEADER + "    \n", "Parsing error: Line 1 (items < 3, or bad parity)")
add("polar", 0, "wtp_second_row_short.d", WTP_HEADER + tab(*WTP_ROWS[0]) + "\n" + tab(10, 6, 40, 6.8, 90) + "\n",
    "Parsing error: Line 2")
add("polar", 0, "wtp_abnormal_twa.d", "\tv1\ta1\tv2\ta2\n" + tab(8, 5, 60, 5.5, 60) + "\n",
    "Parsing error: Line TWS=8.000000, Abnormal TWA=60.000000")
add("polar", 0, "wtp_nan.d", "\tv1\ta1\tv2\ta2\n" + tab(8, "nan", 60, 5.5, 90) + "\n",
    "Parsing error: vX BSP in .d file must be >= 0kn and <= 100kn")
add("polar", 0, "wtp_nan_tws.d", "\tv1\ta1\tv2\ta2\n" + tab("nan", 5, 60, 5.5, 90) + "\n",
    "Parsing error: TWS in .d file must be >= 0kn and <= 100kn")
add("polar", 0, "wtp_inf_angle.d", "\tv1\ta1\tv2\ta2\n" + tab(8, 5, "inf", 5.5, 90) + "\n",
    "Parsing error: aX TWA in .d file must be > 0 and <= 180")
add("polar", 0, "wtp_misordered_speeds.d", WTP_HEADER + tab(*WTP_ROWS[1]) + "\n" + tab(*WTP_ROWS[0]) + "\n",
    "Parsing error: Line 2, Abnormal TWS=6.000000")
long_row = tab(*WTP_ROWS[1]) + " " * (300 - len(tab(*WTP_ROWS[1])))
add("polar", 0, "wtp_300_chars.d", WTP_HEADER + tab(*WTP_ROWS[0]) + "\n" + long_row + "\n",
    "Parsing error: Line 2 too long (more than 255 characters)")
add("polar", 0, "wtp_long_header.d", "x" * 300 + "\n" + WTP_TEXT,
    "Parsing error: Line 0 too long (more than 255 characters)")
add("polar", 0, "wtp_tws_101.d", "\tv1\ta1\n" + tab(101, 5, 60) + "\n",
    "Parsing error: TWS in .d file must be >= 0kn and <= 100kn")
add("polar", 0, "empty.d", "", "Can't read empty.d")

# ---- Polar SailingPerf ------------------------------------------------------
SP_ROWS = [[8.0, 45, 5.50, 90, 6.20, 150, 6.00], [12.0, 40, 6.5, 90, 7.25, 150, 7.0]]
SP_HEADER = "\tTwa0\tBsp0\tTwa1\tBsp1\tTwa2\tBsp2\n"
add("polar", 3, "sailperf_example.txt", SP_HEADER + "".join(tab(*r) + "\n" for r in SP_ROWS), rows=SP_ROWS,
    size=[2, 7, 3], tws=[8, 12])
add("polar", 3, "sailperf_two_pairs.txt", SP_HEADER + tab(8, 45, 5.5, 90, 6.2) + "\n",
    "Parsing error: Line 1 (items < 7, or bad parity)")
add("polar", 3, "sailperf_bsp_first.txt", SP_HEADER + tab(8, 0, 150, 90, 6.2, 150, 6) + "\n",
    "Parsing error: BSP must be >= 0kn and <= 100kn")

# ---- Polar H5000 -------------------------------------------------------------
H_HEADER = ("TWS, 20\xb0, 30\xb0, 40\xb0, 50\xb0, 60\xb0, 70\xb0, 80\xb0, 90\xb0, 100\xb0, 110\xb0, 120\xb0, 130\xb0, "
            "140\xb0, 150\xb0, 160\xb0, 170\xb0, 180\xb0, Upwind VMG, Upwind Angle, Downwind VMG, Downwind Angle\n"
            ).replace("\xb0", "\xc2\xb0")  # UTF-8 degree signs, written byte by byte
H_SHORT = [12, 5, 5.5, 6, 6.5, 7, 7.2, 7.4, 7.5]
add("polar", 1, "h5000_nine_numbers.csv", H_HEADER + ",".join(str(c) for c in H_SHORT) + "\n", rows=[H_SHORT],
    size=[1, 18, 17], tws=[12])
add("polar", 1, "h5000_nine_numbers_no_newline.csv", H_HEADER + ",".join(str(c) for c in H_SHORT),
    "Parsing error: Line 1 (items < 18)")
H_FULL = [[6] + [round(3 + 0.1 * k, 2) for k in range(17)], [10] + [round(4 + 0.15 * k, 2) for k in range(17)]]
add("polar", 1, "h5000_with_vmg_columns.csv",
    H_HEADER + "".join(", ".join(str(c) for c in r) + ", 4.1, 42, 5.2, 150\n" for r in H_FULL), rows=H_FULL,
    size=[2, 18, 17], tws=[6, 10])
add("polar", 1, "h5000_full_no_final_newline.csv", H_HEADER + ", ".join(str(c) for c in H_FULL[0]), rows=H_FULL[:1],
    size=[1, 18, 17], tws=[6])
add("polar", 1, "h5000_tws_101.csv", H_HEADER + ",".join(str(c) for c in [101] + H_SHORT[1:]) + "\n",
    "Parsing error: TWS must be >= 0kn and <= 100kn")
add("polar", 1, "h5000_spaces_only.csv", H_HEADER + "     \n", "Parsing error: Line 1 (items < 18)")
add("polar", 1, "h5000_misordered.csv",
    H_HEADER + "".join(", ".join(str(c) for c in r) + "\n" for r in reversed(H_FULL)),
    "Parsing error: Line 2, Abnormal TWS=6.000000")
add("polar", 1, "h5000_nan_bsp.csv", H_HEADER + "12, 5, nan, 6, 6.5, 7, 7.2, 7.4, 7.5\n",
    "Parsing error: BSP must be >= 0kn and <= 100kn")

# ---- Polar NKE (".pol") ------------------------------------------------------
NKE_SPEEDS = [6, 8, 10, 12, 14, 16, 20, 25, 30, 35]
NKE_ROWS = [[40] + [round(3 + 0.3 * c, 2) for c in range(10)], [90] + [round(5 + 0.4 * c, 2) for c in range(10)],
            [150] + [round(4 + 0.5 * c, 2) for c in range(10)]]
NKE_FIRST = "TWA\t" + tab(*NKE_SPEEDS) + "\n"
add("polar", 2, "nke_example.pol", NKE_FIRST + "".join(tab(*r) + "\n" for r in NKE_ROWS),
    rows=[[0] + NKE_SPEEDS] + NKE_ROWS, size=[4, 11, 3], tws=NKE_SPEEDS)
add("polar", 2, "nke_nine_speeds.pol", "TWA\t" + tab(*NKE_SPEEDS[:9]) + "\n" + tab(*NKE_ROWS[0]) + "\n",
    "Parsing error: Line 0 (items < 11)")
add("polar", 2, "nke_blank_first.pol", "\n" + NKE_FIRST, "Parsing error: Line 0, no data read")
rows17 = [[float(10 + 10 * r)] + [5.0] * 10 for r in range(17)]
add("polar", 2, "nke_17_angle_rows.pol", NKE_FIRST + "".join(tab(*r) + "\n" for r in rows17),
    rows=[[0] + NKE_SPEEDS] + rows17[:16], size=[17, 11, 16], tws=NKE_SPEEDS)
add("polar", 2, "nke_misordered_angles.pol", NKE_FIRST + tab(*NKE_ROWS[1]) + "\n" + tab(*NKE_ROWS[0]) + "\n",
    "Parsing error: Line 2, Abnormal TWA=40.000000")
add("polar", 2, "nke_misordered_speeds.pol", "TWA\t" + tab(6, 8, 10, 12, 14, 16, 20, 25, 35, 30) + "\n",
    "Parsing error: Line 0, Abnormal TWS=30.000000")
add("polar", 2, "nke_long_word.pol", "W" * 200 + "\t" + tab(*NKE_SPEEDS) + "\n" + tab(*NKE_ROWS[0]) + "\n",
    rows=[[0] + NKE_SPEEDS, NKE_ROWS[0]], size=[2, 11, 1], tws=NKE_SPEEDS)
add("polar", 2, "nke_crlf.pol", (NKE_FIRST + "".join(tab(*r) + "\n" for r in NKE_ROWS)).replace("\n", "\r\n"),
    rows=[[0] + NKE_SPEEDS] + NKE_ROWS, size=[4, 11, 3], tws=NKE_SPEEDS)

# ---- Upwash ".d" (WTP and NKE) ------------------------------------------------
D_HEADER = "\tv0\ta0\tv1\ta1\tv2\ta2\n"
D_ROWS = [[0, 2.00, 30, 1.00, 90, 0.00, 150], [12, 1.50, 30, 0.50, 90, 0.00, 150]]
add("upwash", 0, "up_example.d", D_HEADER + "".join(tab(*r) + "\n" for r in D_ROWS), rows=D_ROWS, size=[2, 7, 3],
    tws=[0, 12])
add("upwash", 2, "up_example_nke.d", D_HEADER + "".join(tab(*r) + "\r\n" for r in D_ROWS), rows=D_ROWS,
    size=[2, 7, 3], tws=[0, 12])
add("upwash", 0, "up_tws_100.d", D_HEADER + tab(100, 2, 30, 1, 90, 0, 150) + "\n",
    "{P}, TWS in .d file must be >= 0kn and < 100kn")
add("upwash", 0, "up_cor_minus_95.d", D_HEADER + tab(8, -95, 30, 1, 90, 0, 150) + "\n",
    "{P}, vX corrections in .d file must be >= -90 and <= 90")
add("upwash", 0, "up_nan_cor.d", D_HEADER + tab(8, "nan", 30, 1, 90, 0, 150) + "\n",
    "{P}, vX corrections in .d file must be >= -90 and <= 90")
row15 = [5, 1, 10, 1, 20, 1, 30, 1, 40, 1, 50, 1, 60, 1, 70]
add("upwash", 0, "up_fifteen_numbers.d", "header\n" + tab(*row15) + "\n", rows=[row15[:13]], size=[1, 13, 6],
    tws=[5])
add("upwash", 0, "up_tab_only.d", D_HEADER + "\t\n", "{P} , Line 1")
add("upwash", 0, "up_misordered_speeds.d", D_HEADER + "".join(tab(*r) + "\n" for r in reversed(D_ROWS)),
    "{P}, Line 2, Abnormal TWS=0.000000")
add("upwash", 0, "up_abnormal_twa.d", D_HEADER + tab(8, 2, 30, 1, 30, 0, 150) + "\n",
    "{P}, Line TWS=8.000000, Abnormal TWA=30.000000")
add("upwash", 0, "up_300_chars.d", D_HEADER + tab(*D_ROWS[0]) + " " * 300 + "\n",
    "{P} , Line 1 too long (more than 255 characters)")
add("upwash", 0, "up_empty.d", "", "Can't read {path}")

U_HEADER = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n"
U_ROWS = [[30, 4.0, 3.5, 3.0, 2.5, 2.0, 1.5, 1.0], [90, 1.0, 1.0, 0.5, 0.5, 0.0, 0.0, 0.0]]
add("upwash", 1, "up_h5000_example.csv", U_HEADER + "".join(", ".join(str(c) for c in r) + "\n" for r in U_ROWS),
    rows=U_ROWS, size=[2, 8, 2], tws=[0, 5, 10, 15, 20, 25, 30])
add("upwash", 1, "up_h5000_short_row.csv", U_HEADER + "30, 4.0, 3.5, 3.0\n", rows=[[30, 4.0, 3.5, 3.0]],
    size=[1, 8, 1], tws=[0, 5, 10, 15, 20, 25, 30])
add("upwash", 1, "up_h5000_short_row_no_newline.csv", U_HEADER + "30, 4.0, 3.5, 3.0", "{P} , Line 1, items < 8")
rows7 = [[10 + 20 * r, 1, 1, 1, 1, 1, 1, 1] for r in range(7)]
add("upwash", 1, "up_h5000_seven_rows.csv", U_HEADER + "".join(", ".join(str(c) for c in r) + "\n" for r in rows7),
    rows=rows7[:6], size=[6, 8, 6], tws=[0, 5, 10, 15, 20, 25, 30])
add("upwash", 1, "up_h5000_tab_only.csv", U_HEADER + "\t\n", "{P} , Line 1, items < 8")
add("upwash", 1, "up_h5000_misordered.csv",
    U_HEADER + "".join(", ".join(str(c) for c in r) + "\n" for r in reversed(U_ROWS)),
    "{P}, Line 2, Abnormal TWA=30.000000")
add("upwash", 1, "up_h5000_angle_0.csv", U_HEADER + "0, 1, 1, 1, 1, 1, 1, 1\n",
    "Parsing error: TWA in file must be > 0 and <= 180")
add("upwash", 1, "up_h5000_cor_95.csv", U_HEADER + "30, 1, 1, 95, 1, 1, 1, 1\n",
    "Parsing error: Correction in file must be >= -90 and <= 90")

with open("cases.json", "w") as f:
    f.write("[\n" + ",\n".join(json.dumps(c) for c in cases) + "\n]\n")
