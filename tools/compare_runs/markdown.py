"""Markdown: any view's blocks (blocks.py) as Markdown; it knows no subject."""

from .blocks import Charts, Items, Text


def table(t):
    """A table model in Markdown."""
    lines = ["| " + " | ".join(t.header) + " |",
             "|" + "".join("---:|" if numeric else "---|" for numeric in t.numeric)]
    lines += ["| " + " | ".join(cell.text for cell in row) + " |" for row in t.rows]
    return lines


def page(p):
    """Any view's page as Markdown bytes: its sections in order, charts left out."""
    lines = ([f"# {p.title}", ""] if p.title else []) + ([p.lede, ""] if p.lede else [])
    for section in p.sections:
        shown = [block for block in section.blocks if not isinstance(block, Charts)]
        if not shown:
            continue
        lines += [f"{'#' * section.level} {section.title}", ""] if section.title else []
        lines += [section.lede, ""] if section.lede else []
        for block in shown:
            lines += _block(block) + [""]
    return ("\n".join(lines).rstrip("\n") + "\n").encode("utf-8")


def _block(block):
    if isinstance(block, Text):
        return [f"**{block.text}**" if block.loud or block.lead else block.text]
    if isinstance(block, Items):
        return [f"- {item}" for item in block.items]
    return table(block)
