"""How the deploy checks report: one FAIL line per fault, then a summary; the exit status."""


def report(faults) -> int:
    for fault in faults:
        print(f"FAIL {fault}")
    print("ok" if not faults else f"{len(faults)} fault(s)")
    return 1 if faults else 0
