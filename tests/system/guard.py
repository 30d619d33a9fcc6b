"""The guard of a sandbox's network namespace: rules in its raw table that
drop and count every packet that is not for loopback or for the tests' own
range, the kernel's own link-local chatter counted apart."""

import re
from dataclasses import dataclass

RANGE = "198.18.0.0/15"  # the tests' own addresses, reserved for testing

# What the kernel sends by itself as soon as an interface is up: IGMP
# membership reports, and IPv6 neighbour discovery, router solicitations
# and MLD reports, from link-local addresses or to link-local multicast.
CHATTER = {"iptables": [("igmp", ["-p", "igmp", "-d", "224.0.0.0/24"])],
           "ip6tables": [("ipv6-link-local", ["-d", "ff02::/16"]), ("ipv6-link-local", ["-s", "fe80::/10"])]}
ALLOWED = {"iptables": ["127.0.0.0/8", RANGE], "ip6tables": ["::1/128"]}
GUARD_CHAINS = {"PREROUTING": ("cw-guard-in", "-i"), "OUTPUT": ("cw-guard-out", "-o")}


def guard_rules():
    """The commands that put the guard in place in the current network namespace."""
    commands = []
    for tool in ("iptables", "ip6tables"):
        for builtin, (chain, interface) in GUARD_CHAINS.items():
            commands.append([tool, "-w", "-t", "raw", "-N", chain])
            commands.append([tool, "-w", "-t", "raw", "-A", chain, interface, "lo", "-j", "RETURN"])
            for address in ALLOWED[tool]:
                commands.append([tool, "-w", "-t", "raw", "-A", chain, "-d", address, "-j", "RETURN"])
            for name, match in CHATTER[tool]:
                commands.append([tool, "-w", "-t", "raw", "-A", chain, *match, "-m", "comment", "--comment",
                                 f"chatter {name}", "-j", "DROP"])
            commands.append([tool, "-w", "-t", "raw", "-A", chain, "-m", "comment", "--comment", "stray",
                             "-j", "DROP"])
            commands.append([tool, "-w", "-t", "raw", "-I", builtin, "1", "-j", chain])
    return commands


@dataclass(frozen=True)
class Guard:
    """What the guard of one network namespace dropped: packets of the
    kernel's own chatter, and strays, which must never happen."""
    chatter: int = 0
    strays: int = 0
    text: str = ""

    def __str__(self):
        return self.text or f"chatter {self.chatter}, strays {self.strays}"


GUARD_LINE = re.compile(r'^\[(\d+):(\d+)\] -A (cw-guard-\w+) .*--comment "?(chatter [\w-]+|stray)"? -j DROP$')


def read_guard(saved):
    """The counters in the output of `iptables-save -c -t raw` (both families)."""
    counts = {}
    for line in saved.splitlines():
        found = GUARD_LINE.match(line.strip())
        if found:
            counts[found.group(4)] = counts.get(found.group(4), 0) + int(found.group(1))
    chatter = sum(n for what, n in counts.items() if what.startswith("chatter"))
    strays = counts.get("stray", 0)
    text = ", ".join(f"{what}: {n}" for what, n in sorted(counts.items()) if n) or "nothing dropped"
    return Guard(chatter, strays, text)
