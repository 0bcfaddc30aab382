#!/usr/bin/python3
"""Writes the topology of a race boat's whole graph: CHAINS parallel
instrument chains of 30 nodes each, every chain fed by its own udp_in on
BASE_PORT + chain index.

usage: topology.py OUT_FILE [CHAINS] [BASE_PORT]

One chain, in the order the data flows:
  udp_in -> nmea0183_decoder (MWV, HDT, VHW, XDR, RMC on outputs 0..4)
  MWV -> wind_calibrate -> wind_mastrot -> wind_true -> wind_apparent,
         damping (ButterworthOrder1, ButterworthOrder2, ChebyshevT2Order2,
         a band-pass ButterworthOrder2), polar, wind_ground, varmux
  HDT -> lee_cur_tools, two moving_mean, two expression
  true wind -> a third expression
  VHW -> wind_true, wind_apparent, lee_cur_tools, polar, calibration x2
  XDR (12 transducers) -> wind_mastrot, wind_true, wind_apparent,
         lee_cur_tools, stats x2, varfilter x2, moving_mean
  RMC -> lee_cur_tools -> wind_ground (the current)
  signal_generator -> pid <- damping (feedback)
  template (its own 10 ms thread, unwired)
  MWV -> a third moving_mean
One datalogger records every result of every chain. The deployer adds the
system node: with the flow tab, 10 chains make 303 elements, 302 of them
nodes.
"""
import json
import sys

XDR_NAMES = ["MASTROT", "LEEWAY", "COURSE", "HEEL", "TRIM", "AIRT", "BARO", "WATT", "FORE", "AFT", "RUDDER",
             "KEEL"]


def chain(c, port, tab):
    p = "c%d." % c
    nodes = []

    def node(nid, kind, wires, **settings):
        n = {"id": p + nid, "type": kind, "z": tab, "name": "%s%d" % (nid, c)}
        n.update(settings)
        n["wires"] = [[{"node": t if t == "dl" else p + t, "targetPort": port_} for (t, port_) in out]
                      for out in wires]
        nodes.append(n)

    node("udp", "udp_in", [[("dec", 0)]], localport=str(port), addts=True)
    node("dec", "nmea0183_decoder", [
        [("wcal", 0), ("awsrange", 0)],                                             # MWV
        [("lee", 1), ("hdgmean", 0), ("hdgstd", 0), ("recip", 0), ("hdgrad", 0)],  # HDT
        [("wtrue", 2), ("wapp", 2), ("lee", 2), ("polar", 1), ("logcal", 0), ("logcal2", 0)],  # VHW
        [("wrot", 1), ("wtrue", 1), ("wapp", 1), ("lee", 0), ("xstats", 0), ("xstats2", 0), ("xfilt", 0),
         ("xfilt2", 0), ("heelmean", 0)],                                           # XDR
        [("lee", 3)],                                                               # RMC
    ], sentences=["MWV", "HDT", "VHW", "XDR", "RMC"])
    node("wcal", "wind_calibrate", [[("wrot", 0)]], Angle="MWV_AWA", Speed="MWV_AWS", SpeedLinType="Linear",
         MW_AngleOff="0", MW_SpeedOff="0", MW_SpeedGain="1")
    node("wrot", "wind_mastrot", [[("wtrue", 0)]], revision=11, MHU_angle="Angle", MHU_speed="Speed",
         RotatingMastAngle="XDR_MASTROT")
    node("wtrue", "wind_true", [[("wapp", 0), ("wgnd", 0), ("dmp1", 0), ("dmp2", 0), ("dmp3", 0), ("dmp4", 0),
                                 ("polar", 0), ("mux", 0), ("twx", 0)]],
         revision=11, CMW_angle="MW_angle", CMW_speed="MW_speed", Leeway="XDR_LEEWAY", Course="XDR_COURSE",
         BoatSpeed="VHW_Speed_kn")
    node("wapp", "wind_apparent", [[("dl", 0)]], revision=11, TWA_undamp="TWA_orig", TWS_undamp="TWS_orig",
         Leeway="XDR_LEEWAY", BoatSpeed="VHW_Speed_kn", TwRefToCourse=False)
    node("wgnd", "wind_ground", [[("dl", 0)]], revision=11, TWD_disp="TWD_orig", TWS_disp="TWS_orig",
         TideSet="CURD", TideRate="CURS")
    node("lee", "lee_cur_tools", [[("dl", 0)], [], [], [], [], [("wgnd", 1), ("dl", 0)]], revision=31,
         Leeway="XDR_LEEWAY", Heading="HDT_Heading", BoatSpeed="VHW_Speed_kn", CourseOverGround="RMC_COG_T",
         SpeedOverGround="RMC_SOG", CalcCourse=True, CalcCurrent=True)
    node("polar", "polar", [[("dl", 0), ("mux", 1)]], revision=22, TWA="TWA_orig", TWS="TWS_orig",
         BoatSpeed="VHW_Speed_kn", interpol="Spline", polarFileName="polar.d")

    def damp(design, kind, var, out, cutoff, cutoff2=None):
        d = {"type": kind, "vartype": "Scalar", "cutofftype": "Time Constant (s)", "cutoff": cutoff,
             "variable": var, "varout": out}
        if cutoff2 is not None:
            d["cutoff1"] = d.pop("cutoff")
            d["cutoff2"] = cutoff2
        return d

    node("dmp1", "damping", [[("dl", 0)], []], revision="21", design="ButterworthOrder1",
         damps=[damp("", "Low Pass Filter", "TWS_orig", "TWS_d1", "2"),
                damp("", "Low Pass Filter", "TWA_orig", "TWA_d1", "2")])
    node("dmp2", "damping", [[("dl", 0), ("pid", 1)], []], revision="21", design="ButterworthOrder2",
         damps=[damp("", "Low Pass Filter", "TWS_orig", "TWS_d2", "4")])
    node("dmp3", "damping", [[("dl", 0)], []], revision="21", design="ChebyshevT2Order2", dbmin="20",
         damps=[damp("", "Low Pass Filter", "TWD_orig", "TWD_d3", "8")])
    node("dmp4", "damping", [[("dl", 0)], []], revision="21", design="ButterworthOrder2",
         damps=[damp("", "Band Pass Filter", "TWS_orig", "TWS_gust", "2", "20")])
    node("hdgmean", "moving_mean", [[("dl", 0)]],
         items=[{"type": "Average", "variable": "HDT_Heading", "varout": "HDT_mean", "elapse": "10"}])
    node("hdgstd", "moving_mean", [[("dl", 0)]],
         items=[{"type": "Standard Deviation", "variable": "HDT_Heading", "varout": "HDT_std", "elapse": "10"}])
    node("heelmean", "moving_mean", [[("dl", 0)]],
         items=[{"type": "Average", "variable": "XDR_HEEL", "varout": "HEEL_mean", "elapse": "30"}])
    stats = [{"type": t, "outname": "", "percentile": "50"} for t in ("Average", "Minimum", "Maximum", "Median")]
    node("xstats", "stats", [[("dl", 0)]], revision="1", items=stats)
    node("xstats2", "stats", [[("dl", 0)]], revision="1",
         items=[{"type": "Standard Deviation", "outname": "", "percentile": "50"},
                {"type": "Range", "outname": "", "percentile": "50"}])
    node("logcal", "calibration", [[("dl", 0)], []], variables=[
        {"type": "Coeff/Offset", "name": "VHW_Speed_kn", "out": "BSP_lin", "unit": 1, "coef": 1.05, "offset": 0}])
    node("logcal2", "calibration", [[("dl", 0)], []], variables=[
        {"type": "Curve Fit Spline", "name": "VHW_Speed_kn", "out": "BSP_cal", "unit": 1, "extrapol": False,
         "table": "0 0\n4 4.3\n8 8.5\n12 12.4\n16 16.1\n20 19.7"}])

    def var(alias, name, direction, unit=None):
        s = {"alias": alias, "nature": "Variable", "varname": name, "vartype": "Double", "direction": direction}
        if unit is not None:
            s["unit"] = unit
        return s

    node("recip", "expression", [[("dl", 0)]], expression="reciprocal := heading + 180", result=False,
         symbols=[var("heading", "HDT_Heading", "Input"), var("reciprocal", "HDT_Reciprocal", "Output", 19)])
    node("hdgrad", "expression", [[("dl", 0)]], expression="rad := heading * pi / 180", result=False,
         symbols=[var("heading", "HDT_Heading", "Input"), var("rad", "HDT_rad", "Output")])
    node("twx", "expression", [[("dl", 0)]], expression="twx := tws * cos(twa * pi / 180)", result=False,
         symbols=[var("tws", "TWS_orig", "Input"), var("twa", "TWA_orig", "Input"), var("twx", "TWS_x", "Output")])
    node("xfilt", "varfilter", [[("dl", 0)], []], revision=1,
         vars=[{"name": "XDR_HEEL"}, {"name": "XDR_TRIM"}, {"name": "XDR_RUDDER"}])
    node("xfilt2", "varfilter", [[("dl", 0)], []], revision=1, splitter=True,
         vars=[{"name": "XDR_FORE"}, {"name": "XDR_AFT"}])
    node("mux", "varmux", [[("dl", 0)]], revision=11, period="fastest", policy="Standard",
         variables=[{"name": "TWS_orig", "out": "TWS"}, {"name": "TWA_orig", "out": "TWA"},
                    {"name": "Polar_BSP", "out": "Target_BSP"}])
    node("sig", "signal_generator", [[("pid", 0)]], revision="10", shape="Sinus", periodms="20000",
         amplitude="5", offset="12", dataname="target")
    node("pid", "pid", [[("dl", 0)], [], []], revision="12", frequency="10", namereference="target",
         namefeedback="TWS_d2", namecommand="command", controllertype="0", isproportional=True, isintegral=True,
         isderivative=False, kp="1", ki="0.5", isbounds=True, outputmin="-20", outputmax="20", antiwindup="1")
    node("awsrange", "moving_mean", [[("dl", 0)]],
         items=[{"type": "Range", "variable": "MWV_AWS", "varout": "AWS_range", "elapse": "5"}])
    node("tmpl", "template", [[]])
    return nodes


def main():
    out = sys.argv[1]
    chains = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    base = int(sys.argv[3]) if len(sys.argv) > 3 else 20110
    tab = "race"
    topo = [{"id": tab, "type": "tab", "label": "Race boat", "disabled": False, "info": ""}]
    for c in range(chains):
        topo += chain(c, base + c, tab)
    topo.append({"id": "dl", "type": "datalogger", "z": tab, "name": "recorder", "revision": 20, "full_log": False,
                 "wires": [[]]})
    with open(out, "w") as f:
        json.dump(topo, f, indent=1)


if __name__ == "__main__":
    main()
