/*
 * Produces the Swagger 2.0 text from the flat route list, and an HTML page that renders it. Each
 * route except HEAD becomes one operation under its full path and lower-case method. The operation
 * carries its documented parameters, each undocumented "{name}" segment as a required string path
 * parameter, its responses (or a plain 200), and the apiKey requirement when a key is configured.
 * The page's script fetches "/docs/swagger.json", builds a form for each operation and sends the
 * filled-in values with the entered key in X-Api-Key.
 */
#include "core/components/restapi/rest_docs.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvane {

std::string swagger_document(const std::vector<DocumentedRoute>& routes, const std::string& version,
                             bool api_key_required) {
  using json = nlohmann::json;
  json paths = json::object();
  for (const auto& route : routes) {
    if (route.method == "HEAD") continue;
    std::string method = route.method;
    // Swagger keys operations by lower-case method: "GET" becomes "get".
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    json operation = json::object();
    // The doc pointer must not be null.
    const RouteDoc& doc = *route.doc;
    if (!doc.tags.empty()) operation["tags"] = doc.tags;
    if (!doc.summary.empty()) operation["summary"] = doc.summary;
    if (!doc.description.empty()) operation["description"] = doc.description;
    // Documented parameters come first. The names of the documented path parameters decide which
    // "{name}" segments are added afterwards.
    json parameters = json::array();
    std::vector<std::string> documented_path_parameters;
    for (const auto& p : doc.parameters) {
      // Path parameters are always marked required, whatever the doc says.
      json parameter = {{"name", p.name}, {"in", p.in}, {"required", p.required || p.in == "path"}};
      if (!p.description.empty()) parameter["description"] = p.description;
      // Body parameters carry their type inside a schema; the others carry it directly.
      if (p.in == "body") parameter["schema"] = {{"type", p.type}};
      else parameter["type"] = p.type;
      parameters.push_back(parameter);
      if (p.in == "path") documented_path_parameters.push_back(p.name);
    }
    // Every "{name}" in the path is a parameter, documented or not.
    for (std::size_t open = route.path.find('{'); open != std::string::npos; open = route.path.find('{', open + 1)) {
      // Example: "/downloads/{infohash}/files" yields "infohash", which is added unless it is
      // already documented.
      const auto close = route.path.find('}', open);
      const auto name = route.path.substr(open + 1, close - open - 1);
      if (std::find(documented_path_parameters.begin(), documented_path_parameters.end(), name) ==
          documented_path_parameters.end())
        parameters.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"type", "string"}});
    }
    if (!parameters.empty()) operation["parameters"] = parameters;
    json responses = json::object();
    // Status codes become string keys: 404 becomes "404".
    for (const auto& [status, description] : doc.responses) responses[std::to_string(status)] = {{"description", description}};
    // A route that documents no responses still gets "200": OK.
    if (responses.empty()) responses["200"] = {{"description", "OK"}};
    operation["responses"] = responses;
    // One requirement object naming apiKey with no scopes.
    if (api_key_required) operation["security"] = json::array({{{"apiKey", json::array()}}});
    // Routes that share a path and method land on one key; the later one wins.
    paths[route.path][method] = operation;
  }
  json document = {
      {"swagger", "2.0"},
      {"info", {{"title", "Corvane REST API documentation"}, {"version", version}}},
      {"produces", {"application/json"}},
      {"paths", paths},
  };
  if (api_key_required)
    document["securityDefinitions"] = {{"apiKey", {{"type", "apiKey"}, {"name", "X-Api-Key"}, {"in", "header"}}}};
  // Indented by two spaces.
  return document.dump(2);
}

std::string documentation_page(const std::string& version) {
  // The page is three raw-string pieces with the version spliced into the title and the heading.
  // Its call() puts path inputs into their "{name}" slot, query inputs into the query string and
  // the body textarea into the request body, skips empty fields, and shows the status and the
  // reply text.
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Corvane REST API documentation )html" +
         version + R"html(</title>
<style>
body { font-family: sans-serif; margin: 2em; max-width: 70em; }
.op { border: 1px solid #ccc; border-radius: 4px; margin: .5em 0; }
.op summary { padding: .4em; cursor: pointer; }
.method { display: inline-block; min-width: 4.5em; font-weight: bold; }
.op form { padding: .5em 1em; }
pre { background: #f4f4f4; padding: .5em; overflow: auto; max-height: 25em; }
label { display: block; margin: .2em 0; }
</style>
</head>
<body>
<h1>Corvane REST API documentation <small>)html" +
         version + R"html(</small></h1>
<p><label>API key <input id="apikey" size="40"></label></p>
<div id="operations">Loading the description...</div>
<script>
function text(tag, content) { const e = document.createElement(tag); e.textContent = content; return e; }
async function call(method, path, form, out) {
  let url = path;
  const query = new URLSearchParams();
  let body;
  for (const input of form.querySelectorAll('input[data-in], textarea[data-in]')) {
    if (!input.value) continue;
    if (input.dataset.in === 'path') url = url.replace('{' + input.name + '}', encodeURIComponent(input.value));
    else if (input.dataset.in === 'query') query.append(input.name, input.value);
    else if (input.dataset.in === 'body') body = input.value;
  }
  if ([...query].length) url += '?' + query.toString();
  const response = await fetch(url, {method, body, headers: {'X-Api-Key': document.getElementById('apikey').value}});
  out.textContent = response.status + ' ' + response.statusText + '\n\n' + await response.text();
}
fetch('/docs/swagger.json').then(r => r.json()).then(doc => {
  const root = document.getElementById('operations');
  root.textContent = '';
  for (const [path, methods] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(methods)) {
      const details = document.createElement('details');
      details.className = 'op';
      const summary = document.createElement('summary');
      summary.append(text('span', method.toUpperCase()), text('code', path), text('span', '  ' + (op.summary || '')));
      summary.firstChild.className = 'method';
      details.append(summary);
      const form = document.createElement('form');
      for (const p of op.parameters || []) {
        const label = text('label', p.name + ' (' + p.in + ') ');
        const input = document.createElement(p.in === 'body' ? 'textarea' : 'input');
        input.name = p.name; input.dataset.in = p.in;
        label.append(input);
        form.append(label);
      }
      const out = document.createElement('pre');
      const button = text('button', 'Try it');
      button.type = 'submit';
      form.append(button, out);
      form.addEventListener('submit', e => { e.preventDefault(); call(method.toUpperCase(), path, form, out); });
      details.append(form);
      root.append(details);
    }
  }
});
</script>
</body>
</html>
)html";
}

}  // namespace corvane
