"""Markdown: any view's blocks (blocks.py) as Markdown; it knows no subject."""

from .blocks import Charts, Heading, Items, Strong, Text


def table(t):
    """A table model in Markdown."""
    lines = ["| " + " | ".join(t.header) + " |",
             "|" + "".join("---:|" if numeric else "---|" for numeric in t.numeric)]
    lines += ["| " + " | ".join(cell.text for cell in row) + " |" for row in t.rows]
    return lines


def page(p):
    """Any view's page as Markdown bytes: its sections in order, charts left out."""
    lines = ([f"# {p.title}", ""] if p.title else []) + ([p.lede, ""] if p.lede else [])
    for block in p.header:
        lines += _block(block, 2) + [""]
    for section in p.sections:
        shown = [block for block in section.blocks if not isinstance(block, Charts)]
        if not shown:
            continue
        lines += [f"{'#' * section.level} {section.title}", ""] if section.title else []
        lines += [section.lede, ""] if section.lede else []
        for block in shown:
            lines += _block(block, section.level) + [""]
    return ("\n".join(lines).rstrip("\n") + "\n").encode("utf-8")


def _block(block, level):
    if isinstance(block, Text):
        text = _text(block.text)
        return [f"**{text}**" if block.loud or block.lead else text]
    if isinstance(block, Heading):
        return [f"{'#' * (level + 1)} {block.text}"]
    if isinstance(block, Items):
        under = block.under or ((),) * len(block.items)
        return [line for item, below in zip(block.items, under)
                for line in (f"- {item}", *(f"  - {each}" for each in below))]
    return table(block)


def _text(text):
    """A paragraph's text, its strong parts marked."""
    if isinstance(text, str):
        return text
    return "".join(f"**{part.text}**" if isinstance(part, Strong) else part for part in text)
