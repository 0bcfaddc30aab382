#!/usr/bin/python3
"""For each sentence of a corpus, the decoder values that python3-nmea2's reading
of it leads to (names, numbers and texts), one JSON object per line.

usage: oracle_values.py <corpus file>
"""
import json
import math
import sys

import pynmea2
from pynmea2.nmea_utils import dm_to_sd


def num(v):
    return None if v is None or v == '' else float(v)


def wrap360(x):
    if x is None:
        return None
    r = math.fmod(x, 360.0)
    return r + 360.0 if x < 0 else r


def wrap180(x):
    r = wrap360(x)
    return None if r is None else (r - 360.0 if r >= 180.0 else r)


def position(value, direction, negative):
    if not value:
        return None
    d = dm_to_sd(value)
    return -d if direction == negative else d


def lat(m):
    return position(m.lat, m.lat_dir, 'S')


def lon(m):
    return position(m.lon, m.lon_dir, 'W')


def signed(value, direction, positive):
    v = num(value)
    return None if v is None else (v if direction == positive else -v)


KNOTS_PER = {'K': 0.5399568, 'M': 1.9438444, 'S': 0.8689762}


def gga(m):
    return {'GGA_Latitude': lat(m), 'GGA_Longitude': lon(m), 'GGA_Satellites': int(m.num_sats),
            'GGA_Quality': int(m.gps_qual), 'GGA_HorizontalDilution': num(m.horizontal_dil),
            'GGA_Altitude': num(m.altitude), 'GGA_GeoidalSeparation': num(m.geo_sep)}


def rmc(m):
    d = m.data[8]
    return {'RMC_Latitude': lat(m), 'RMC_Longitude': lon(m), 'RMC_SOG': num(m.spd_over_grnd),
            'RMC_COG_T': wrap360(num(m.true_course)), 'RMC_Status': m.status,
            'RMC_Date': '20' + d[4:6] + '-' + d[2:4] + '-' + d[0:2]}


def gll(m):
    return {'GLL_Latitude': lat(m), 'GLL_Longitude': lon(m), 'GLL_Status': m.status}


def mwv(m):
    apparent = m.reference == 'R'
    speed = num(m.wind_speed)
    if speed is not None:
        speed *= KNOTS_PER.get(m.wind_speed_units, 1.0)
    return {('MWV_AWA' if apparent else 'MWV_TWA'): wrap180(num(m.wind_angle)),
            ('MWV_AWS' if apparent else 'MWV_TWS'): speed}


def vhw(m):
    return {'VHW_Heading_True': wrap360(num(m.heading_true)), 'VHW_Heading_Mag': wrap360(num(m.heading_magnetic)),
            'VHW_Speed_kn': num(m.water_speed_knots), 'VHW_Speed_kmh': num(m.water_speed_km)}


def hdg(m):
    return {'HDG_Heading': wrap360(num(m.heading)), 'HDG_Deviation': signed(m.deviation, m.dev_dir, 'E'),
            'HDG_Variation': signed(m.variation, m.var_dir, 'E')}


def vtg(m):
    return {'VTG_Course_true': wrap360(num(m.true_track)), 'VTG_Course_mag': wrap360(num(m.mag_track)),
            'VTG_Speed_kn': num(m.spd_over_grnd_kts), 'VTG_Speed_kmh': num(m.spd_over_grnd_kmph)}


def dbt(m):
    return {'DBT_Depth_feet': num(m.depth_feet), 'DBT_Depth_meters': num(m.depth_meters),
            'DBT_Depth_fathoms': num(m.depth_fathoms)}


def zda(m):
    return {'ZDA_Date': '%04d-%02d-%02d' % (int(m.year), int(m.month), int(m.day))}


HANDLERS = {'GGA': gga, 'RMC': rmc, 'GLL': gll, 'MWV': mwv, 'VHW': vhw, 'HDG': hdg, 'VTG': vtg, 'DBT': dbt,
            'ZDA': zda}


def main():
    with open(sys.argv[1]) as corpus:
        for line in corpus:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            m = pynmea2.parse(line, check=True)
            values = {k: v for k, v in HANDLERS[m.sentence_type](m).items() if v is not None}
            print(json.dumps({'sentence': line, 'values': values}))


main()
