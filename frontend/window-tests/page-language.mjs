// Whether what the page shows is written in its language: the texts a user reads (visible text,
// titles, placeholders, labels, picture texts, the options of a list and the values the page
// fills in), read from the window, and the words of a text that belong to the other language.

// The names a Chinese GIS user writes in Latin letters on a Chinese page; any other Latin word
// there is English left untranslated. Matched as written (case counts: "geotiff" is an id, not
// the format's name).
export const LATIN_NAMES = new Map([
  // The product, and programs whose names the user meets.
  ["Tellan", "the product's and its account service's name"],
  ["Fernhold", "an earlier program whose tasks the user may bring along"],
  ["RTK", "the command-output tool"],
  ["GDAL", "GIS library and its tools"],
  ["QGIS", "GIS desktop program"],
  ["PostGIS", "spatial database"],
  ["PostgreSQL", "database"],
  ["SQLite", "database"],
  ["MySQL", "database"],
  ["MariaDB", "database"],
  ["Oracle", "database"],
  ["Office", "Microsoft's documents"],
  ["Windows", "operating system"],
  // Map data, imagery and model providers.
  ["OpenStreetMap", "map data project"],
  ["Overpass", "OpenStreetMap's query service"],
  ["OpenTopoMap", "basemap"],
  ["Esri", "GIS maker and its imagery"],
  ["ArcGIS", "Esri's GIS platform and its online services"],
  ["Wayback", "Esri's archive of past imagery"],
  ["Google", "maker of Google Earth and its maps"],
  ["CARTO", "basemap maker"],
  ["Terrarium", "elevation tile encoding"],
  ["Cesium", "globe engine and its ion service"],
  ["GitHub", "code hosting service"],
  ["OpenAI", "model provider"],
  ["Anthropic", "model provider"],
  ["Claude", "Anthropic's models"],
  ["Gemini", "Google's models"],
  ["Ollama", "local model server"],
  // Formats of data, files, pictures and sound.
  ["GeoTIFF", "raster format"],
  ["TIFF", "raster format"],
  ["COG", "cloud-optimised GeoTIFF"],
  ["MBTiles", "tile container"],
  ["GeoPackage", "vector and raster container"],
  ["GeoJSON", "vector format"],
  ["Shapefile", "vector format"],
  ["KML", "vector format"],
  ["GML", "vector format"],
  ["FGB", "FlatGeobuf, a vector format"],
  ["WKT", "geometry text format"],
  ["MVT", "vector tile format"],
  ["PBF", "vector tile file format"],
  ["JSON", "data format"],
  ["XML", "data format"],
  ["CSV", "table format"],
  ["PDF", "document format"],
  ["DOCX", "document format"],
  ["XLSX", "spreadsheet format"],
  ["PPTX", "slides format"],
  ["PNG", "picture format"],
  ["JPEG", "picture format"],
  ["WebP", "picture format"],
  ["GIF", "picture format"],
  ["WAV", "sound format"],
  ["OGG", "sound format"],
  ["FLAC", "sound format"],
  ["WebM", "sound and video format"],
  ["PEM", "certificate file format"],
  ["PFX", "certificate bundle format"],
  // Protocols, interfaces and standards.
  ["MCP", "Model Context Protocol, the connectors' protocol"],
  ["HTTP", "protocol"],
  ["HTTPS", "protocol"],
  ["URL", "web address"],
  ["DNS", "host name lookup"],
  ["TLS", "secure connection protocol"],
  ["SSL", "secure connection protocol, PostgreSQL's name for its modes"],
  ["CA", "certificate authority"],
  ["OAuth", "sign-in protocol"],
  ["Bearer", "HTTP sign-in scheme"],
  ["API", "programming interface"],
  ["SQL", "database language"],
  ["WebGL", "the browser's 3D drawing interface"],
  ["XYZ", "tile numbering scheme"],
  ["TMS", "tile numbering scheme"],
  ["WMS", "OGC map service"],
  ["WMTS", "OGC tile service"],
  ["WFS", "OGC feature service"],
  ["GetCapabilities", "an OGC service's description request"],
  ["GIS", "geographic information system"],
  ["EPSG", "register of coordinate systems (EPSG:4326)"],
  ["WGS", "WGS 84, the GPS datum"],
  ["CRS", "coordinate reference system"],
  ["FIPS", "US state and county codes"],
  ["ID", "identifier"],
  // Keys of the keyboard.
  ["Enter", "the Enter key"],
  ["Esc", "the Escape key"],
  // Units.
  ["B", "byte"],
  ["KB", "kilobyte"],
  ["MB", "megabyte"],
  ["GB", "gigabyte"],
  ["TB", "terabyte"],
  ["KiB", "kibibyte"],
  ["MiB", "mebibyte"],
  ["GiB", "gibibyte"],
  ["km", "kilometre"],
  ["m", "metre"],
]);

// Names of more than one word, or written with a dot, taken whole before the words are looked at.
const LATIN_PHRASES = ["Tellan Agent", "3D Tiles", "Cesium ion", "Google Earth", "SQL Server", "Node.js", "whisper.cpp",
  "Chat Completions", "Responses API"];

// What in a text is a name or code rather than words: an address, a {placeholder}, a path, a file
// name, a mail address, an escape (\u202E), a key chord (Ctrl+C), a key=value pair, a code
// (DATA_TASK_NOT_FOUND, or CONNECT before a cause), or a token holding a digit (EPSG:3857, P12,
// UTF-8, SHA-256, gpt-4o, v1.2.0).
const NOT_WORDS = [
  /[A-Za-z][A-Za-z0-9+.-]*:\/\/\S*/g,
  /\{[^}]*\}/g,
  /(^|[\s(（"“])(~|\.{1,2})?\/\S*/g,
  /\S+@\S+\.\S+/g,
  /[\w.-]+\.(json|md|txt|png|jpe?g|tiff?|gpkg|mbtiles|geojson|csv|zip|tar|gz|xml|pdf|db|sqlite)\b/gi,
  /\\\S*/g,
  /\b(Ctrl|Shift|Alt)\+\S+/g,
  /[\w.-]+=[\w.-]*/g,
  /\b[A-Z][A-Z0-9]*(_[A-Z0-9]+)+\b/g,
  /^[A-Z]{2,}(?=: )/g,
  /[A-Za-z]*-?\d[\w.:+-]*/g,
];

// The Latin words of a Chinese page's text that are not names of LATIN_NAMES.
export function strayLatin(text) {
  let rest = text;
  for (const phrase of LATIN_PHRASES) rest = rest.split(phrase).join(" ");
  for (const pattern of NOT_WORDS) rest = rest.replace(pattern, " ");
  return [...rest.matchAll(/[A-Za-z]+/g)].map((match) => match[0]).filter((word) => !LATIN_NAMES.has(word));
}

const HAN = /\p{Script=Han}+/gu;

// The Chinese of an English page's text.
export function strayHan(text) {
  return [...text.matchAll(HAN)].map((match) => match[0]);
}

// What does not belong to a page in `language` ("zh-CN" or "en") among the texts read: each
// offending text once, with where it was read and the words that offend.
export function strayTexts(texts, language) {
  const stray = language === "en" ? strayHan : strayLatin;
  const seen = new Set();
  const found = [];
  for (const { text, where } of texts) {
    const words = stray(text);
    if (!words.length || seen.has(`${where}\u0000${text}`)) continue;
    seen.add(`${where}\u0000${text}`);
    found.push({ text, where, words: [...new Set(words)] });
  }
  return found;
}

// Everything a user reads in the window now, in the page: [{text, where}], `where` naming the
// dialog or column and the element. An element's text is its own text (of its text nodes, not
// of its child elements); its title, placeholder, label and picture text, and the options of a
// list, are texts too. A text marked as written in another language (lang="en" on the Chinese
// page: a language named in its own) is that language's, not the page's, and is left out.
// Elements that `skip` (CSS) selects hold what is not the page's own text (what the user typed
// or named, a provider's names) and are left out too, as are the values of `typed`, texts the
// walk entered itself.
export function pageTexts(driver, { skip = [], typed = [] } = {}) {
  return driver.executeScript(
    `const [skip, typed] = arguments;
     const page = document.documentElement;
     const skipped = (element) => {
       const marked = element.closest("[lang]");
       return (marked !== null && marked !== page && marked.lang !== page.lang) || (skip.length > 0 && element.closest(skip.join(",")) !== null);
     };
     const shown = (element) => element.checkVisibility ? element.checkVisibility({ visibilityProperty: true }) : element.offsetParent !== null;
     // The dialog or column a text is in, by its label, the nearest labelled part, and the element
     // by its tag and first class.
     const place = (element) => {
       const area = element.closest("[role=dialog][aria-label], .workspace-view[aria-label], .workspace-tasks, .workspace-map, .title-bar, .account-menu-panel, header");
       const name = area ? (area.getAttribute("aria-label") || area.className.split(" ")[0]) : "page";
       const own = element.tagName.toLowerCase() + (element.classList[0] ? "." + element.classList[0] : "");
       const part = element.parentElement?.closest("fieldset, section[aria-label], details, form[aria-label]");
       const within = part && part !== area ? (part.getAttribute("aria-label") || part.querySelector(":scope > summary, :scope > legend")?.textContent || "").trim().slice(0, 40) : "";
       return [name, within, own].filter(Boolean).join(" › ");
     };
     const texts = [];
     const add = (text, element, kind) => {
       let value = (text ?? "").replace(/\\s+/g, " ").trim();
       for (const entered of typed) if (entered) value = value.split(entered).join(" ").trim();
       if (value) texts.push({ text: value, where: place(element) + (kind ? " [" + kind + "]" : "") });
     };
     for (const element of document.body.querySelectorAll("*")) {
       if (element.closest("script, style, noscript, option, select") || skipped(element) || !shown(element)) continue;
       const own = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join("");
       add(own, element, "");
       for (const name of ["title", "placeholder", "aria-label", "alt"]) if (element.hasAttribute(name)) add(element.getAttribute(name), element, name);
     }
     for (const list of document.body.querySelectorAll("select")) {
       if (skipped(list) || !shown(list)) continue;
       for (const name of ["title", "aria-label"]) if (list.hasAttribute(name)) add(list.getAttribute(name), list, name);
       for (const option of list.options) if (!skipped(option)) add(option.textContent, option, "option");
     }
     return texts;`,
    skip,
    typed,
  );
}
