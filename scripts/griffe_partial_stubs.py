"""A griffe extension for the API reference (mkdocs.yml): the stubs of a partial stub
package merged into the package they belong to, and no runtime repr for a compiled field.

barcore's compiled `runner.context` joins the host's `runner` package; its stub ships as
`runner-stubs/context.pyi` (partial, no `__init__.pyi`), which griffe does not pair with a
package that has its own `__init__.py`. Here each `.pyi` of `NAME-stubs/` found on the
search path is merged into the submodule `NAME.<stem>` once `NAME` is loaded. A field of
a compiled record inspected at run time has a descriptor for its value
("<member 'x' of 'T' objects>"), which says nothing: it is dropped, the stub gives the type.
"""

from pathlib import Path

import griffe


class PartialStubs(griffe.Extension):
    def on_attribute_instance(self, *, attr, **kwargs):
        if str(attr.value).startswith(("<member '", "<attribute '")):
            attr.value = None

    def on_package(self, *, pkg, loader, **kwargs):
        for root in loader.finder.search_paths:
            stubs = Path(root) / f"{pkg.name}-stubs"
            for stub in sorted(stubs.glob("*.pyi")) if stubs.is_dir() else ():
                if stub.stem not in pkg.members:
                    continue
                module = pkg.members[stub.stem]
                parsed = griffe.visit(stub.stem, stub, stub.read_text(), parent=pkg)
                griffe.merge_stubs(module, parsed)
