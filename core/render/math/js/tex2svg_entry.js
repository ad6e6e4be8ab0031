// SPDX-License-Identifier: MIT
// The typesetting script the program runs in its JavaScript engine: TeX in,
// SVG with every glyph as a path out. Bundled into one file at build time.
import {mathjax} from 'mathjax-full/js/mathjax.js';
import {TeX} from 'mathjax-full/js/input/tex.js';
import {SVG} from 'mathjax-full/js/output/svg.js';
import {liteAdaptor} from 'mathjax-full/js/adaptors/liteAdaptor.js';
import {RegisterHTMLHandler} from 'mathjax-full/js/handlers/html.js';
import {AllPackages} from 'mathjax-full/js/input/tex/AllPackages.js';

// Left out: packages that hide errors (a formula that does not parse must
// stay as its source text), that add links, classes and styles from the
// formula (\href, \class, \style), or that only work with a script running
// in the page (\toggle, \mathtip).
const LEFT_OUT = new Set(['noerrors', 'noundefined', 'html', 'action']);

const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);
const doc = mathjax.document('', {
  InputJax: new TeX({
    packages: AllPackages.filter((p) => !LEFT_OUT.has(p)),
    // A TeX error throws instead of becoming an error box in the picture.
    formatError: (jax, err) => { throw err; },
  }),
  OutputJax: new SVG({fontCache: 'none'}),
});

// The SVG of one formula; throws when the TeX does not parse.
function tex2svg(tex, display) {
  const node = doc.convert(String(tex), {display: Boolean(display)});
  return adaptor.innerHTML(node);
}

globalThis.tex2svg = tex2svg;
