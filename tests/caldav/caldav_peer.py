#!/usr/bin/python3
"""python3-caldav as the third-party client of the CalDAV tests and the benchmark.

Usage: caldav_peer.py URL USER PASSWORD CAFILE COMMAND ARGS...   (USER and CAFILE may be "-")
Commands:
  create CALENDAR_URL UID SUMMARY [rich]  save a task; "rich" adds DUE, DESCRIPTION, CATEGORIES,
                                          a VALARM and an X- property
  dump CALENDAR_URL UID                   print the task's parsed properties as JSON
  summary CALENDAR_URL UID SUMMARY        change the task's summary and save it
  uids CALENDAR_URL                       print the UIDs of the calendar's tasks as JSON
  summaries CALENDAR_URL                  print {UID: SUMMARY} of the calendar's tasks as JSON
  fetch-all                               every todo of every calendar of the user, each read;
                                          prints "seconds=S tasks=N", timed from the client's making
"""
import json
import sys
import time

import caldav
import icalendar


def client(url, user, password, cafile):
    return caldav.DAVClient(
        url,
        username=None if user == "-" else user,
        password=None if user == "-" else password,
        ssl_verify_cert=True if cafile == "-" else cafile,
    )


def component_json(component):
    properties = {}
    for name, value in component.property_items(recursive=False):
        if name in ("BEGIN", "END"):
            continue
        params = dict(value.params) if hasattr(value, "params") else {}
        properties.setdefault(name, []).append(
            {"value": value.to_ical().decode() if hasattr(value, "to_ical") else str(value), "params": params}
        )
    return {
        "name": component.name,
        "properties": properties,
        "components": [component_json(sub) for sub in component.subcomponents],
    }


def task(calendar, uid):
    return calendar.todo_by_uid(uid)


def main(argv):
    url, user, password, cafile, command, *args = argv
    start = time.monotonic()
    dav = client(url, user, password, cafile)
    if command == "fetch-all":
        count = 0
        for calendar in dav.principal().calendars():
            for todo in calendar.todos(include_completed=True):
                todo.icalendar_instance.walk("VTODO")[0].get("SUMMARY")
                count += 1
        print("seconds=%.6f tasks=%d" % (time.monotonic() - start, count))
        return 0
    calendar = dav.calendar(url=args[0])
    if command == "create":
        uid, summary = args[1], args[2]
        lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Peer//python3-caldav//EN", "BEGIN:VTODO",
                 "UID:" + uid, "DTSTAMP:20260101T080000Z", "SUMMARY:" + summary]
        if len(args) > 3 and args[3] == "rich":
            lines += ["DUE;VALUE=DATE:20270315", "DESCRIPTION:Bring the blue bag\\, not the red one",
                      "CATEGORIES:Home,Errands", "PRIORITY:5", "X-PEER-NOTE;X-KIND=test:kept as it is",
                      "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:Reminder", "TRIGGER:-PT15M", "END:VALARM"]
        lines += ["END:VTODO", "END:VCALENDAR"]
        calendar.save_todo("\r\n".join(lines) + "\r\n")
    elif command == "dump":
        cal = icalendar.Calendar.from_ical(task(calendar, args[1]).data)
        print(json.dumps([component_json(c) for c in cal.walk("VTODO")], sort_keys=True))
    elif command == "summary":
        todo = task(calendar, args[1])
        todo.icalendar_instance.walk("VTODO")[0]["SUMMARY"] = args[2]
        todo.save()
    elif command == "summaries":
        todos = [t.icalendar_instance.walk("VTODO")[0] for t in calendar.todos(include_completed=True)]
        print(json.dumps({str(t["UID"]): str(t.get("SUMMARY", "")) for t in todos}))
    elif command == "uids":
        uids = [str(t.icalendar_instance.walk("VTODO")[0]["UID"]) for t in calendar.todos(include_completed=True)]
        print(json.dumps(sorted(uids)))
    else:
        print("unknown command " + command, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
