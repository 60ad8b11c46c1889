"""moto's S3 server, with object routes that also match keys holding a line
break.

moto routes "/bucket/key" through the pattern ".+", which stops at "\\n", so a
request for such a key was answered 404 before any S3 logic ran; S3 itself
takes any key.  Run with the arguments of `python3 -m moto.server`.
"""

import sys

import moto.core.base_backend as base_backend
from moto.server import main

_convert = base_backend.convert_regex_to_flask_path

# Every character but NUL, line breaks included (a key with NUL stays
# unroutable, as it was).
_ANY = "[^\x00]"


def _convert_with_line_breaks(url_path):
    return (_convert(url_path)
            .replace('regex(".+"):key_name', f'regex("{_ANY}+"):key_name')
            .replace('regex("/.*"):key_name', f'regex("/{_ANY}*"):key_name'))


base_backend.convert_regex_to_flask_path = _convert_with_line_breaks

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
