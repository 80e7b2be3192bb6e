"""The fleet report as JUnit XML, for CI systems: one test case per node,
a failure per flagged node with its findings, a skipped case with Slurm's
reason for each node that did not run, or with the cause for each node
whose run was disturbed (inconclusive)."""

import xml.etree.ElementTree as ET

from .. import problem, untrusted
from ..fleet import disturbance
from ..fleet.findings import CPU, INCONCLUSIVE, texts


def _text(value):
    """One piece of text (XML cannot hold every character, even escaped);
    ElementTree escapes the markup."""
    return untrusted.plain(value)


def _diff(value):
    return "n/a" if value is None else problem.DIFF_FORMAT.format(value)


def render(nodes, name, started):
    suite = ET.Element("testsuite", name=_text(name), timestamp=_text(started))
    failures = skipped = 0
    cases = len(nodes)
    for node in nodes:
        case = ET.SubElement(suite, "testcase", name=_text(node.name),
                             classname=_text(f"matmul-bench.{node.group or 'not run'}"))
        if node.state == "not run":
            skipped += 1
            ET.SubElement(case, "skipped", message=_text(node.reason or "not run"))
        elif disturbance.verdict(node) == "inconclusive":
            # Neither a pass nor a failure: its run was disturbed.
            skipped += 1
            ET.SubElement(case, "skipped", message=_text("; ".join(texts(
                n for n in node.notes if n.kind == INCONCLUSIVE))))
        elif node.flags:
            failures += 1
            failure = ET.SubElement(case, "failure", message=_text("; ".join(texts(node.flags))),
                                    type=_text(node.flags[0].kind))
            failure.text = "\n".join(map(_text, texts(node.flags) + texts(node.notes) + (
                [node.reason] if node.reason else [])))
        if node.state == "ok":
            ET.SubElement(case, "system-out").text = _text(
                f"simple {node.simple_gbs:.2f} GB/s, blas {node.blas_gflops:.1f} GFLOP/s, "
                f"speedup {node.speedup:.1f}, diff {_diff(node.diff)}; {node.library}, kernels "
                f"{node.kernels}, naive build {node.naive}")
        # A case of its own for each CPU that gave wrong bits.
        for cpu in (f.cpu for f in node.flags if f.figure == CPU):
            failures += 1
            cpu_case = ET.SubElement(suite, "testcase", name=_text(f"{node.name} cpu{cpu}"),
                                     classname=_text(f"matmul-bench.{node.group}.cores"))
            ET.SubElement(cpu_case, "failure", type="wrong bits", message=_text("; ".join(
                texts(f for f in node.flags if f.figure == CPU and f.cpu == cpu))))
            cases += 1
    suite.set("tests", str(cases))
    suite.set("failures", str(failures))
    suite.set("errors", "0")
    suite.set("skipped", str(skipped))
    root = ET.Element("testsuites")
    root.append(suite)
    ET.indent(root)
    return ET.tostring(root, encoding="unicode", xml_declaration=True) + "\n"
