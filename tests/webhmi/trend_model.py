#!/usr/bin/env python3
"""Trend log files as the trend objects write them, and the frame means a
history query must answer, worked out here on their own.

    trend_model.py write CARD PENS RATE FIRST LAST [ARCHIVE] [SKIPDAY]
        Writes one sample per period of RATE (2: a second, hourly files;
        3: a minute, daily files; 4: an hour, daily files) from FIRST to LAST
        (seconds since 1970, UTC) under the folder CARD. SKIPDAY (YYYYMMDD)
        leaves that day without files.
    trend_model.py frames CARD PENS RATE START END NOW FRAMESIZE SAMPLETIME [ARCHIVE]
        Prints the items as JSON lines [pen, mean, stamp], in answer order.

File: a header "Date,Time,Pen1,...\\r", then per sample
"dd-mm-yyyy,hh:mm:ss AM,vvvvvv,...\\r" (12-hour clock, values "%06d").
"""
import calendar
import datetime
import json
import os
import sys

HEADER = {1: 15, 2: 20, 3: 25, 4: 30}
LINE = {1: 30, 2: 37, 3: 44, 4: 51}
CHUNK_LINES = {1: 34, 2: 27, 3: 23, 4: 20}
STEP = {2: 1, 3: 60, 4: 3600}


def value(pen, t):
    # Spread over the whole six-character field, -99999 to 999999 (some negative).
    return (t * (7 + 3 * pen) + 977 * pen) % 1099999 - 99999


def stamp(t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    h = d.hour % 12 or 12
    return "%02d-%02d-%04d,%02d:%02d:%02d %s" % (d.day, d.month, d.year, h, d.minute, d.second,
                                                "PM" if d.hour >= 12 else "AM")


def file_name(rate, d, archive):
    if rate == 2:
        rel = "%02d\\%02d%02d%02d.csv" % (d.year % 100, d.month, d.day, d.hour)
    else:
        rel = "%02d\\%02d%02d%02d.csv" % (d.year % 100, d.year % 100, d.month, d.day)
    return archive + rel


def host_path(card, name):
    return os.path.join(card, *name.split("\\"))


def find(card, name):
    """The file of a card name, letter case aside (the card's file system
    ignores it); None when there is none."""
    path = card
    for part in name.split("\\"):
        if not os.path.isdir(path):
            return None
        match = [e for e in os.listdir(path) if e.upper() == part.upper()]
        if not match:
            return None
        path = os.path.join(path, match[0])
    return path


def write(card, pens, rate, first, last, archive="", skipday=""):
    files = {}
    for t in range(first, last + 1, STEP[rate]):
        d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
        if skipday and d.strftime("%Y%m%d") == skipday:
            continue
        line = stamp(t) + "".join(",%06d" % value(p, t) for p in range(1, pens + 1)) + "\r"
        assert len(line) == LINE[pens]
        files.setdefault(file_name(rate, d, archive), []).append(line)
    for name, lines in files.items():
        path = host_path(card, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        header = "Date,Time," + ",".join("Pen%d" % p for p in range(1, pens + 1)) + "\r"
        assert len(header) == HEADER[pens]
        with open(path, "w", newline="") as f:
            f.write(header + "".join(lines))


def parse(line, pens):
    day, month, year = int(line[0:2]), int(line[3:5]), int(line[6:10])
    hour, minute, second = int(line[11:13]), int(line[14:16]), int(line[17:19])
    hour = hour % 12 + (12 if line[20:22] == "PM" else 0)
    t = calendar.timegm((year, month, day, hour, minute, second))
    return t, [int(v) for v in line[23:-1].split(",")[:pens]]


def chunks_of(card, pens, rate, start, end, now, archive):
    """The walk: files from the start's period on, up to the end and now;
    each file's lines in chunks as the reader gets them."""
    d = datetime.datetime.fromtimestamp(start, datetime.timezone.utc).replace(minute=0, second=0)
    hourly = rate == 2
    while True:
        period = calendar.timegm(d.timetuple())
        if period > now or period > end:
            return
        path = find(card, file_name(rate, d, archive))
        if path and os.path.isfile(path):
            data = open(path, "rb").read()[HEADER[pens]:]
            lines = [data[i:i + LINE[pens]].decode() for i in range(0, len(data) - LINE[pens] + 1, LINE[pens])]
            n = CHUNK_LINES[pens]
            for i in range(0, len(lines), n):
                yield [parse(l, pens) for l in lines[i:i + n]]
        d = d + datetime.timedelta(hours=1) if hourly else (d.replace(hour=0) + datetime.timedelta(days=1))


def frames(card, pens, rate, start, end, now, size, sample_time, archive=""):
    out = []
    if now < start:
        return out
    end = min(end, now)
    if size < 1 or sample_time < 0 or sample_time > size or end <= start:
        return out

    def emit(sums, n, t):
        if n:
            for p in range(pens):
                mean = abs(sums[p]) // n * (1 if sums[p] >= 0 else -1)  # C division truncates
                out.append([p + 1, mean, t])

    span = end - start
    if sample_time == 0:
        avg, res = span // size, span % size
        box = {"start": start, "stop": start + (1 if res else 0) + (avg if avg >= 2 else 0), "res": res}

        def advance():
            box["start"] = box["stop"] + 1
            r = 1 if box["res"] else 0
            box["res"] -= r
            box["stop"] = box["start"] + r + (avg if avg >= 2 else 0)

        def frame_to(t):
            if t <= end:
                while t >= box["stop"]:
                    advance()

        taken, sums, n = False, [0] * pens, 0
        for chunk in chunks_of(card, pens, rate, start, end, now, archive):
            last, i = None, 0
            if not taken:
                while i < len(chunk) and chunk[i][0] < start:
                    i += 1
                if i == len(chunk):
                    continue
                t, vals = chunk[i]
                last = t
                frame_to(t)
                if t > end:
                    return out
                taken, sums, n = True, list(vals), 1
                i += 1
            finished = False
            for t, vals in chunk[i:]:
                last = t
                if t >= box["stop"]:
                    emit(sums, n, box["start"])
                    sums, n = [0] * pens, 0
                    frame_to(t)
                if t <= start:
                    break
                if t > end:
                    finished = True
                    break
                sums, n = [a + b for a, b in zip(sums, vals)], n + 1
            if finished or (last is not None and last >= end):
                return out
        return out

    k = size // sample_time
    samples = span // sample_time
    per = max(1, samples // k) + (1 if samples % k else 0)
    left = samples // per
    residual = samples - per * left
    frames_left = left + (1 if residual else 0)
    taken, sums, n, diff = False, [0] * pens, 0, 0.0
    for chunk in chunks_of(card, pens, rate, start, end, now, archive):
        last, i = None, 0
        if not taken:
            while i < len(chunk) and chunk[i][0] < start:
                i += 1
            if i == len(chunk):
                continue
            t, vals = chunk[i]
            last = t
            if t > end:
                return out
            taken, sums, n, diff = True, list(vals), 1, float(t - start)
            i += 1
        for t, vals in chunk[i:]:
            last = t
            threshold = per if left else residual
            if left:
                left -= 1
            if frames_left and n >= threshold:
                if n:
                    emit(sums, n, start + int(diff / n))
                frames_left -= 1
                sums, n, diff = [0] * pens, 0, 0.0
                if left:
                    left -= 1
                else:
                    residual = 0
            if t <= start or t > end:
                break
            sums, n, diff = [a + b for a, b in zip(sums, vals)], n + 1, diff + (t - start)
        if frames_left == 0 or (last is not None and last >= now):
            return out
    return out


def main():
    cmd, card = sys.argv[1], sys.argv[2]
    a = sys.argv[3:]
    if cmd == "write":
        write(card, int(a[0]), int(a[1]), int(a[2]), int(a[3]), a[4] if len(a) > 4 else "",
              a[5] if len(a) > 5 else "")
    else:
        items = frames(card, int(a[0]), int(a[1]), int(a[2]), int(a[3]), int(a[4]), int(a[5]), int(a[6]),
                       a[7] if len(a) > 7 else "")
        for item in items:
            print(json.dumps(item))


if __name__ == "__main__":
    main()
