#!/usr/bin/env python3
"""Checks an update of the demo line by the installed mptool-cli: what
`list --json` showed before, the events of `update --json`, and what
`list --json` shows after. Every device of the run passed, and the bridges
hold what the run wrote: the sample normal image's version, running from
flash, and the serial number the run reported in their parameter page.

    check_demo_run.py LIST_BEFORE UPDATE_EVENTS LIST_AFTER
"""
import json
import sys

SAMPLE_VERSION = "2.5.0"  # the normal image of `mptool-mkimage sample`
DEMO_BRIDGES = 4


def fail(text):
    print("check_demo_run: " + text, file=sys.stderr)
    sys.exit(1)


def main():
    with open(sys.argv[1]) as f:
        before = json.load(f)
    with open(sys.argv[2]) as f:
        events = [json.loads(line) for line in f if line.strip()]
    with open(sys.argv[3]) as f:
        after = json.load(f)

    if len(before) != DEMO_BRIDGES:
        fail("the demo line shows %d bridges, not %d" % (len(before), DEMO_BRIDGES))
    if any(o.get("schema") != 1 for o in before + events + after):
        fail("an object without \"schema\": 1")
    if not events or events[0].get("event") != "run_started" or events[-1].get("event") != "summary":
        fail("the events do not run from run_started to summary")
    summary = events[-1]
    if summary["exit_status"] != 0 or summary["failed"] or summary["not_run"] or summary["passed"] < 1:
        fail("the run did not pass: %s" % json.dumps({k: summary[k] for k in
                                                       ("devices", "passed", "failed", "not_run")}))
    if summary["passed"] != summary["devices"]:
        fail("%d of %d devices passed" % (summary["passed"], summary["devices"]))
    results = [e for e in events if e.get("event") == "result"]
    if len(results) != summary["devices"]:
        fail("%d result events for %d devices" % (len(results), summary["devices"]))

    by_uuid = {o["ic_uuid"]: o for o in after}
    for r in summary["results"]:
        bridge = by_uuid.get(r["ic_uuid"])
        if bridge is None:
            fail("the bridge %s of the run is gone after it" % r["ic_uuid"])
        if r["outcome"] != "PASS":
            fail("%s: %s" % (r["label"], r["outcome"]))
        if bridge["firmware_version"] != SAMPLE_VERSION or bridge["boot_mode"] != "Flash":
            fail("%s runs %s from %s after a PASS, not %s from flash" %
                 (r["label"], bridge["firmware_version"], bridge["boot_mode"], SAMPLE_VERSION))
        serial = [p["text"] for p in bridge["page"] if p["key"] == "SERIAL"]
        if r["serial"] is None or serial != [r["serial"]]:
            fail("%s: the page holds the serial %s, the run reported %s" % (r["label"], serial, r["serial"]))
    print("check_demo_run: %d bridges updated to %s with serials %s" %
          (len(summary["results"]), SAMPLE_VERSION, ", ".join(r["serial"] for r in summary["results"])))


if __name__ == "__main__":
    main()
