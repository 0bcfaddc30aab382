#!/usr/bin/python3
"""Checks the records of nmea_dump against python3-nmea2 on a corpus of sentences.

usage: compare_pynmea2.py <nmea_dump> <plugin dir> <corpus file>
"""
import json
import math
import subprocess
import sys

import pynmea2
from pynmea2.nmea_utils import dm_to_sd


def empty(s):
    return s is None or s == ''


def num(s):
    return None if empty(s) else float(s)


def val(v):
    """A pynmea2 field value (text, float or Decimal) as float, None when empty."""
    return num(v)


def integer(s, default=0):
    return default if empty(s) else int(s)


def char(s):
    return s[:1]


def text(n):
    return lambda s: s[:n]


def ptr(s):
    return s if s else None


def position(value, direction, negative):
    if not value:
        return None
    degrees = dm_to_sd(value)
    return -degrees if direction == negative else degrees


def lat(value_attr, dir_attr):
    return lambda m: position(getattr(m, value_attr), getattr(m, dir_attr), 'S')


def lon(value_attr, dir_attr):
    return lambda m: position(getattr(m, value_attr), getattr(m, dir_attr), 'W')


def attr(name, conv):
    return lambda m: conv(getattr(m, name))


def data(index, conv):
    return lambda m: conv(m.data[index] if index < len(m.data) else '')


def starts_with(name, letters):
    return lambda m: bool(getattr(m, name)) and getattr(m, name)[0] in letters


def rmc_variation(m):
    v = num(m.mag_variation)
    if v is not None and m.mag_var_dir.startswith('E'):
        v = -v
    return v


def rmc_course_mag(m):
    if not m.mag_var_dir or num(m.true_course) is None or rmc_variation(m) is None:
        return None
    return num(m.true_course) + rmc_variation(m)


EXPECTED = {
    'GGA': {
        'time': attr('data', lambda d: d[0][:10]), 'latitude': lat('lat', 'lat_dir'),
        'longitude': lon('lon', 'lon_dir'), 'quality': attr('gps_qual', lambda s: integer(s, -1)),
        'n_satellites': attr('num_sats', integer), 'horizontal_dilution': attr('horizontal_dil', num),
        'altitude': attr('altitude', val), 'altitude_unit': attr('altitude_units', char),
        'geoidal': attr('geo_sep', num), 'geoidal_unit': attr('geo_sep_units', char),
        'age': attr('age_gps_data', num), 'id': attr('ref_station_id', integer),
    },
    'RMC': {
        'utctime': data(0, text(10)), 'status': attr('status', char), 'latitude': lat('lat', 'lat_dir'),
        'longitude': lon('lon', 'lon_dir'), 'speed': attr('spd_over_grnd', val),
        'courseTrue': attr('true_course', val), 'date': data(8, text(6)),
        'variation': rmc_variation, 'courseMag': rmc_course_mag, 'mode': data(11, char),
        'navStatus': data(12, char),
    },
    'GLL': {
        'latitude': lat('lat', 'lat_dir'), 'longitude': lon('lon', 'lon_dir'), 'time': data(4, text(10)),
        'status': attr('status', char), 'mode': attr('faa_mode', char),
    },
    'MWV': {
        'angle': attr('wind_angle', val), 'reference': attr('reference', char),
        'speed': attr('wind_speed', val), 'speed_unit': attr('wind_speed_units', char),
        'data_valid': starts_with('status', 'AD'),
    },
    'VWR': {
        'angle': attr('deg_r', num), 'starboard': lambda m: bool(m.l_r) and not m.l_r.startswith('L'),
        'speed_kts': attr('wind_speed_kn', num), 'speed_ms': attr('wind_speed_ms', num),
        'speed_kph': attr('wind_speed_km', num),
    },
    'HDG': {
        'heading': attr('heading', val), 'deviation': attr('deviation', val),
        'dev_direction': starts_with('dev_dir', 'E'), 'variation': attr('variation', val),
        'var_direction': starts_with('var_dir', 'E'),
    },
    'HDT': {'heading': attr('heading', val)},
    'VLW': {
        'totalWaterDistance': attr('trip_distance', num), 'waterDistance': attr('trip_distance_reset', num),
        'totalGroundDistance': data(4, num), 'groundDistance': data(6, num),
    },
    'VBW': {
        'longWaterSpeed': attr('lon_water_spd', num), 'transWaterSpeed': attr('trans_water_spd', num),
        'statusWaterSpeed': attr('data_validity_water_spd', char), 'longGroundSpeed': attr('lon_grnd_spd', num),
        'transGroundSpeed': attr('trans_grnd_spd', num), 'statusGroundSpeed': attr('data_validity_grnd_spd', char),
        'sternTransWaterSpeed': data(6, num), 'statusSternWaterSpeed': data(7, char),
        'sternTransGroundSpeed': data(8, num), 'statusSternGroundSpeed': data(9, char),
    },
    'VDR': {'dir_deg': attr('deg_t', num), 'dir_mag': attr('deg_m', num), 'speed': attr('current', num)},
    'XTE': {
        'status1': attr('warning_flag', char), 'status2': attr('lock_flag', char),
        'magCrossTrackErr': attr('cross_track_err_dist', num), 'dirToSteer': attr('correction_dir', char),
        'mode': data(5, char),
    },
    'RMB': {
        'dataStatus': attr('status', char), 'crossTrackErr': attr('cross_track_error', num),
        'dirToSteer': attr('cte_correction_dir', char), 'origWaypointId': attr('origin_waypoint_id', ptr),
        'destWaypointId': attr('dest_waypoint_id', ptr), 'destWpLat': lat('dest_lat', 'dest_lat_dir'),
        'destWpLong': lon('dest_lon', 'dest_lon_dir'), 'rangeToDest': attr('dest_range', num),
        'bearingToDest': attr('dest_true_bearing', num), 'destClosingVel': attr('dest_velocity', num),
        'arrivalStatus': attr('arrival_alarm', char), 'mode': data(13, char),
    },
    'TTM': {
        'target_number': attr('target_number', integer), 'target_distance': attr('distance', num),
        'target_bearing': attr('bearing', num), 'bearing_type': attr('brg_ref', char),
        'target_speed': attr('speed', num), 'target_course': attr('cog', num), 'course_type': attr('cog_unit', char),
        'dcpa': attr('dist_cpa', num), 'tcpa': attr('time_cpa', num), 'units': attr('dist_unit', char),
        'target_name': attr('name', text(20)), 'target_status': attr('status', char),
        'target_reference': attr('reference', char), 'time': data(13, text(10)),
        'acquisition_type': attr('acquisition', char),
    },
    'TLL': {
        'target_number': attr('target_number', integer), 'target_latitude': lat('lat', 'lat_dir'),
        'target_longitude': lon('lon', 'lon_dir'), 'target_name': attr('target_name', text(20)),
        'time': data(6, text(10)), 'target_status': attr('target_status', char),
        'target_reference': attr('reference', char),
    },
    'ZDA': {
        'time': data(0, text(10)), 'day': data(1, text(2)), 'month': data(2, text(2)), 'year': data(3, text(4)),
        'localHours': data(4, text(2)), 'localMinutes': data(5, text(2)),
    },
    'BWC': {
        'time': data(0, text(10)), 'latitude': lat('lat_next', 'lat_next_direction'),
        'longitude': lon('lon_next', 'lon_next_direction'), 'bearingTrue': attr('true_track', num),
        'bearingMag': attr('mag_track', num), 'distance': attr('range_next', num),
        'waypointId': attr('waypoint_name', ptr), 'mode': data(12, char),
    },
    'DBT': {
        'depthFeet': attr('depth_feet', num), 'depthMeters': attr('depth_meters', num),
        'depthFathoms': attr('depth_fathoms', num),
    },
    'DPT': {'depth': attr('depth', num), 'offset': attr('offset', num), 'range': attr('range', num)},
    'HDM': {'heading': attr('heading', num)},
    'VHW': {
        'headingTrue': attr('heading_true', num), 'headingMag': attr('heading_magnetic', num),
        'speedKn': attr('water_speed_knots', num), 'speedKmh': attr('water_speed_km', num),
    },
    'VTG': {
        'courseTrue': attr('true_track', num), 'courseMagnetic': attr('mag_track', num),
        'speedKnots': attr('spd_over_grnd_kts', num), 'speedKmh': attr('spd_over_grnd_kmph', num),
        'mode': attr('faa_mode', char),
    },
    'OSD': {
        'heading': attr('heading', num), 'heading_status': attr('status', char),
        'vessel_course': attr('course', num), 'course_reference': attr('course_true', char),
        'vessel_speed': attr('speed', num), 'speed_reference': attr('speed_ref', char),
        'vessel_set': attr('set', num), 'vessel_drift': attr('drift', num), 'speed_unit': attr('speed_unit', char),
    },
}

XDR_TYPES = {'C': (1, 1), 'A': (2, 2), 'D': (3, 3), 'F': (4, 4), 'N': (5, 5), 'P': (6, 0), 'R': (7, 8),
             'T': (8, 9), 'H': (9, 10), 'V': (10, 11), 'G': (11, 0), 'I': (12, 12), 'U': (13, 13),
             'S': (14, 0), 'L': (15, 14), 'Z': (16, 0)}


def expected_xdr(m):
    fields = {'nbTransducers': m.num_transducers}
    for i in range(m.num_transducers):
        t = m.get_transducer(i)
        kind, unit = XDR_TYPES.get(t.type[:1], (0, 0))
        if kind == 6:
            unit = {'B': 6, 'P': 7}.get(t.units[:1], unit)
        fields['transducers[%d].type' % i] = kind
        fields['transducers[%d].unit' % i] = unit
        fields['transducers[%d].value' % i] = num(t.value)
        fields['transducers[%d].id' % i] = t.id[:63]
    return fields


def same(ours, theirs):
    if isinstance(theirs, float) or isinstance(ours, float):
        if ours is None or theirs is None:
            return ours is None and theirs is None
        return math.isclose(float(ours), float(theirs), rel_tol=1e-12, abs_tol=1e-9)
    return ours == theirs


def main():
    dump, plugins, corpus = sys.argv[1:4]
    sentences = [line.strip() for line in open(corpus) if line.strip() and not line.startswith('#')]
    result = subprocess.run([dump, '--plugins', plugins], input='\n'.join(sentences) + '\n',
                            capture_output=True, text=True, check=True)
    records = result.stdout.splitlines()
    assert len(records) == len(sentences), 'one output line per sentence expected'
    failures = 0
    checked = 0
    for sentence, line in zip(sentences, records):
        message = pynmea2.parse(sentence, check=True)
        record = json.loads(line)
        if record is None:
            print('REJECTED: %s' % sentence)
            failures += 1
            continue
        kind = message.sentence_type
        if record['prefix'] != kind:
            print('PREFIX %s != %s: %s' % (record['prefix'], kind, sentence))
            failures += 1
            continue
        if kind == 'XDR':
            expected = expected_xdr(message)
        else:
            expected = {name: fn(message) for name, fn in EXPECTED[kind].items()}
        if set(expected) != set(record['fields']):
            print('FIELDS %s: ours %s, expected %s' % (sentence, sorted(record['fields']), sorted(expected)))
            failures += 1
            continue
        for name, value in expected.items():
            checked += 1
            if not same(record['fields'][name], value):
                print('MISMATCH %s.%s: ours %r, pynmea2 %r in %s'
                      % (kind, name, record['fields'][name], value, sentence))
                failures += 1
    print('%d sentences, %d fields compared, %d failures' % (len(sentences), checked, failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
