// Torrent information before a download starts: the metainfo as hex-encoded JSON text.
#include "core/components/libtorrent/restapi/torrentinfo_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/restapi/endpoint_helpers.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"

namespace corvane {
using ordered_json = nlohmann::ordered_json;

namespace {

// Integers stay numbers. Byte strings and dictionary keys go through printable, and lists and
// dictionaries recurse. Any value that is not an int, string or list is read as a dictionary.
ordered_json to_json(const BencodeValue& value) {
  if (value.is_int()) return value.as_int();
  if (value.is_string()) return printable(value.as_string());
  if (value.is_list()) {
    ordered_json list = ordered_json::array();
    for (const auto& item : value.as_list()) list.push_back(to_json(item));
    return list;
  }
  ordered_json dict = ordered_json::object();
  for (const auto& [key, item] : value.as_dict()) dict[printable(key)] = to_json(item);
  return dict;
}

std::optional<int> parse_int(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one int: "3" gives 3, while "", "3a" and out-of-range numbers give
  // nothing.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes the text before the first colon, lower-cased, so "MAGNET:?xt=..." gives "magnet". A URI
// without a colon gives an empty scheme, which falls through to "invalid uri".
std::string scheme_of(const std::string& uri) {
  const auto colon = uri.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

nlohmann::json basic_metadata_dict(const TorrentDef& tdef) {
  auto title = tdef.get_name_as_unicode();
  std::int64_t date = tdef.get_creation_date();
  // Creation dates outside 0..4294967295 (unsigned 32-bit seconds), such as a negative one, are
  // reported as 0.
  if (date < 0 || date > 4294967295LL) date = 0;
  const auto tracker = tdef.get_tracker();
  return {{"infohash", to_hex(tdef.get_infohash())},
          {"title", title},
          {"tags", "Unknown"},
          {"size", tdef.get_length()},
          {"torrent_date", date},
          {"tracker_info", tracker ? printable(*tracker) : std::string()}};
}

TorrentInfoEndpoint::TorrentInfoEndpoint(common::Executor executor, DownloadManager& download_manager,
                                         Notifier& notifier, UrlFetcher fetch_url, MetadataDictBuilder metadata_dict)
    : RESTEndpoint(std::move(executor), "TorrentInfoEndpoint"),
      download_manager_(download_manager),
      notifier_(notifier),
      fetch_url_(std::move(fetch_url)),
      metadata_dict_(std::move(metadata_dict)) {
  add_route("GET", "", [this](RESTRequest& r) { return get_torrent_info(r); },
            {{"Libtorrent"},
             "Return the metainfo of a torrent",
             "The metainfo comes hex-encoded as UTF-8 JSON text with the piece hashes as hex.",
             {{"uri", "query", "string", "a file:, http(s): or magnet: URI", true},
              {"hops", "query", "integer", "hop count of a magnet lookup"}},
             {{200, "{\"metainfo\": hex text, \"download_exists\": true, false or null}"},
              {400, "missing or invalid uri or hops"},
              {500, "the metainfo could not be had"}}});
}

common::awaitable<RESTResponse> TorrentInfoEndpoint::get_torrent_info(RESTRequest& request) {
  std::optional<int> hops;
  // hops stays unset when the parameter is absent, and get_metainfo then receives nullopt. Only a
  // present non-integer is rejected.
  if (const auto text = request.get_param("hops")) {
    hops = parse_int(*text);
    if (!hops) co_return RESTResponse::error("wrong value of 'hops' parameter: " + *text, http_status::BAD_REQUEST);
  }
  const auto uri = request.get_param("uri").value_or("");
  if (uri.empty()) co_return RESTResponse::error("uri parameter missing", http_status::BAD_REQUEST);

  std::optional<BencodeValue> metainfo;
  std::string magnet;
  const auto scheme = scheme_of(uri);
  if (scheme == "file") {
    std::string file = uri;
    bool loaded = false;
    // A failure to convert the URI and a failure to load the file both end in the same 500. The
    // message names the converted path if conversion succeeded, else the raw URI.
    try {
      file = file_uri_to_path(uri).string();
      metainfo = *TorrentDef::load(file)->get_metainfo();
      loaded = true;
    } catch (const std::exception&) {
    }
    if (!loaded)
      co_return RESTResponse::error("error while decoding torrent file: " + file, http_status::INTERNAL_SERVER_ERROR);
  } else if (scheme == "http" || scheme == "https") {
    std::string body;
    std::string failure;
    try {
      // A missing fetcher throws into the same catch as a failed request, so both answer 500.
      if (!fetch_url_) throw std::runtime_error("Torrents cannot be fetched over HTTP here");
      body = co_await fetch_url_(uri);
    } catch (const std::exception& error) {
      failure = error.what();
      // An exception with an empty what() still needs a non-empty failure, because an empty
      // failure is what marks success below.
      if (failure.empty()) failure = "request failed";
    }
    if (!failure.empty()) {
      logger_->warn("Error while querying http uri: {}", failure);
      co_return RESTResponse::error(failure, http_status::INTERNAL_SERVER_ERROR);
    }
    // A fetched body that starts with "magnet" is taken as a magnet link, cut at its first line
    // break. Any other body is decoded as bencode.
    if (body.starts_with("magnet"))
      magnet = body.substr(0, body.find_first_of("\r\n"));
    else
      metainfo = bdecode_compat(body);
  } else if (scheme == "magnet") {
    magnet = uri;
  } else {
    co_return RESTResponse::error("invalid uri", http_status::BAD_REQUEST);
  }

  if (!magnet.empty()) {
    const auto link = parse_magnetlink(magnet);
    // A magnet link from either source must name an infohash before any lookup starts.
    if (!link.infohash) co_return RESTResponse::error("missing infohash", http_status::BAD_REQUEST);
    // The lookup gets the infohash, 60, the optional hop count and the full magnet text.
    metainfo = co_await download_manager_.get_metainfo(*link.infohash, 60, hops, magnet);
  }

  if (!metainfo) co_return RESTResponse::error("metainfo error", http_status::INTERNAL_SERVER_ERROR);
  std::shared_ptr<TorrentDef> tdef;
  // Only a dictionary with an "info" entry is tried. A definition that throws while loading is
  // logged and then answered like a non-dictionary.
  if (metainfo->is_dict() && metainfo->find_dict("info")) {
    try {
      tdef = TorrentDef::load_from_dict(*metainfo);
    } catch (const std::exception& error) {
      logger_->warn("Received metainfo is not valid: {}", error.what());
    }
  }
  if (!tdef) {
    logger_->warn("Received metainfo is not a valid dictionary");
    co_return RESTResponse::error("invalid response", http_status::INTERNAL_SERVER_ERROR);
  }

  // Publishing to the metadata store is best effort: a builder that throws is logged, and the
  // metainfo is still returned.
  try {
    notifier_.notify(topics::TorrentMetadataAdded(metadata_dict_(*tdef)));
  } catch (const std::exception& error) {
    logger_->warn("Could not describe the torrent for the metadata store: {}", error.what());
  }

  // The raw piece hashes are binary and would be garbled by printable, so a copy gets them as hex.
  // tdef and metainfo stay unchanged.
  BencodeValue shown = *metainfo;
  if (auto* info = shown.find("info"))
    if (const auto* pieces = info->find_string("pieces")) info->set("pieces", to_hex(*pieces));
  const auto text = to_json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // download_exists is null when no download has this infohash. It is false when the only one is a
  // metainfo lookup, and true otherwise.
  ordered_json download_exists = nullptr;
  if (auto download = download_manager_.get_download(tdef->get_infohash()))
    download_exists = !download_manager_.is_metainfo_lookup(*download);
  // The JSON text itself is hex-encoded, so the value is one hexadecimal string.
  co_return ordered_response({{"metainfo", to_hex(text)}, {"download_exists", download_exists}});
}

}  // namespace corvane
