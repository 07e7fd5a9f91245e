"""What the package's command-line tools share: the --help layout, the
command named as users type it (pdcnn-train, not python3 -m ...), the
nearest real option for a mistyped one, and an error as one line and a
pointer to --help."""

import argparse
import difflib
import sys
from typing import Any, List, NoReturn, Optional, Sequence, Tuple


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """--help with the texts as written, each option's a phrase without a
    closing full stop (as argparse's own), and its default after it (not for
    switches, nor for options without a default, nor where the text gives it
    already)."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if text.endswith(".") and not text.endswith(".."):
            text = text[:-1]
        if ("%(default)" in text or "(default" in text or action.default is None
                or action.default is argparse.SUPPRESS or isinstance(action.default, bool)):
            return text
        return text + " (default: %(default)s)"


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser for a command: named `prog` (the console script),
    with the package's --help layout; an option that is none of its own but
    close to one is taken for a typo of it (--modle: did you mean --model?),
    and an error is one line and a pointer to --help, not the whole usage."""

    def __init__(self, prog: str, description: str, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(prog=prog, description=description, **kwargs)

    def parse_known_args(self, args: Optional[Sequence[str]] = None,
                         namespace: Optional[argparse.Namespace] = None) -> Tuple[argparse.Namespace, List[str]]:
        argv = sys.argv[1:] if args is None else list(args)
        self._refuse_typos(argv)
        return super().parse_known_args(argv, namespace)

    def _refuse_typos(self, argv: List[str]) -> None:
        """Before argparse (which would first miss a required option the
        typo was meant to be): a long option that is none of this parser's,
        nor the start of one, but close to one. With subcommands, the words
        after the subcommand are its own."""
        options = [o for action in self._actions for o in action.option_strings if o.startswith("--")]
        for arg in argv:
            if arg == "--" or (self._subparsers is not None and not arg.startswith("-")):
                return
            name = arg.split("=", 1)[0]
            if not name.startswith("--") or any(o.startswith(name) for o in options):
                continue
            near = difflib.get_close_matches(name, options, n=1)
            if near:
                self.error("unrecognized option %s: did you mean %s?" % (name, near[0]))

    def error(self, message: str) -> NoReturn:
        self.exit(2, "%s: error: %s\nRun '%s --help' for the options.\n" % (self.prog, message, self.prog))
