"""compare-runs site: the results store as a static site, written anew or brought up to date."""

import os

from .. import console, site
from .history import raised


def main(request):
    pages, written, alarms = site.build(request.store, request.out, request.threshold, request.method)
    console.out(f"site: {len(written)} of {pages} page(s) written ({pages - len(written)} unchanged)")
    console.out(f"results: {os.path.join(request.out, 'index.html')}")
    return raised(alarms, request.fail_on) if request.fail_on else 0
