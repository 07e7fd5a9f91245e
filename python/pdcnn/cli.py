"""What the package's command-line tools share: the --help layout."""

import argparse


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """--help with the texts as written and each option's default after its
    description (not for switches, nor for options without a default)."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if ("%(default)" in text or action.default is None or action.default is argparse.SUPPRESS
                or isinstance(action.default, bool)):
            return text
        return text + " (default: %(default)s)"
