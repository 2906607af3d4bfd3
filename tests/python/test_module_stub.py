"""The shipped .pyi stub against the built module: the same public names and the same __all__, and for every
method and function the parameters inspect.signature gives, in order, with the same kinds and defaults."""

import ast
import inspect
import pathlib

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "cindermantle_xlsx" / "_cindermantle_xlsx.pyi"


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_parameters(function):
    """(name, kind, default text) for each parameter of a stub function."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    kinds = [inspect.Parameter.POSITIONAL_ONLY] * len(args.posonlyargs)
    kinds += [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(args.args)
    shown = [(a.arg, k, d) for a, k, d in zip(positional, kinds, defaults)]
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        shown.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, None if default is None else ast.unparse(default)))
    return shown


def runtime_parameters(runtime, bound_self):
    shown = []
    for parameter in inspect.signature(runtime).parameters.values():
        kind = parameter.kind
        # A method's receiver is positional-only at run time; stubs spell it as a plain `self`.
        if bound_self and not shown and parameter.name == "self":
            kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
        default = None if parameter.default is inspect.Parameter.empty else repr(parameter.default)
        shown.append((parameter.name, kind, default))
    return shown


def test_stub_names_match_the_module():
    tree = stub_tree()
    # A class whose name starts with "_" types an answer (a TypedDict) and exists only in the stub.
    names = {node.name for node in tree.body if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}
    names |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    names |= {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert names - {"__all__"} == set(cx._cindermantle_xlsx.__all__)


def test_stub_all_is_the_runtime_list():
    assigned = [node for node in stub_tree().body
                if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets)]
    assert len(assigned) == 1
    assert ast.literal_eval(assigned[0].value) == list(cx._cindermantle_xlsx.__all__)


def test_stub_signatures_match_the_runtime():
    checked = 0
    for node in stub_tree().body:
        if not isinstance(node, ast.ClassDef) or node.name.startswith("_"):
            continue
        cls = getattr(cx, node.name)
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or item.name.startswith("__"):
                continue
            runtime = getattr(cls, item.name)
            if any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                assert isinstance(runtime, type(cx.Workbook.sheet_count)), item.name
                continue
            bound = not any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in item.decorator_list)
            assert stub_parameters(item) == runtime_parameters(runtime, bound), (node.name, item.name)
            doc = ast.get_docstring(item)
            assert (runtime.__doc__ or None) == doc, (node.name, item.name)
            checked += 1
    assert checked >= 9


def test_stub_functions_match_the_runtime():
    functions = [node for node in stub_tree().body if isinstance(node, ast.FunctionDef)]
    for node in functions:
        runtime = getattr(cx, node.name)
        assert stub_parameters(node) == runtime_parameters(runtime, False), node.name
        assert (runtime.__doc__ or None) == ast.get_docstring(node), node.name
    assert len(functions) >= 3
