"""One view a subject: each turns its subject's analysis into blocks (blocks.py) that the
renderers write as Markdown or HTML. A subject's text, tables and charts live in its view alone."""
