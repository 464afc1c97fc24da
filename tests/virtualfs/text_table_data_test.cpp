// Checks every countable rule of the interface text table over the compiled rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "virtualfs/text/rows.hpp"
#include "virtualfs/text/text_table.hpp"

namespace {

namespace rows = virtualfs::text_rows;

// The fifteen locale codes, in the order the compiled table must list them.
const std::vector<std::string> kLocales = {"be", "bg", "cs", "de", "en", "es", "fr", "hu",
                                           "it", "pl", "ro", "ru", "sk", "sr", "uk"};
// Locales written in Cyrillic, which are checked below for stray Latin words.
const std::set<std::string> kCyrillic = {"be", "bg", "ru", "sr", "uk"};
// The seven keys that only "en" and "ru" carry; every other locale therefore has 444 − 7 = 437
// rows.
const std::set<std::string> kEnRuOnly = {"settings.desc_new_tab_focus", "settings.list_row_size_compact",
                                         "settings.list_row_size_desc", "settings.list_row_size_normal",
                                         "settings.list_row_size_tiny", "settings.list_row_size_title",
                                         "settings.new_tab_focus"};

// One expected text: the locale code, the key and the exact bytes.
struct Quoted {
  const char* locale;
  const char* key;
  const char* text;
};
// Texts that must match byte for byte. Among them are every locale's download and upload messages,
// the "en" texts with placeholders, the texts carrying names, the ones with digits or markup, and
// each locale's settings category name.
const Quoted kQuoted[] = {
    {"be", "connections.download_complete", "Спампоўка завершана"},
    {"be", "connections.download_success_body", "Файл паспяхова спампаваны ў %{path}"},
    {"be", "connections.download_error", "Памылка спампоўкі"},
    {"be", "connections.upload_error", "Памылка загрузкі"},
    {"bg", "connections.download_complete", "Изтеглянето завърши"},
    {"bg", "connections.download_success_body", "Файлът е изтеглен успешно в %{path}"},
    {"bg", "connections.download_error", "Грешка при изтегляне"},
    {"bg", "connections.upload_error", "Грешка при качване"},
    {"cs", "connections.download_complete", "Stahování dokončeno"},
    {"cs", "connections.download_success_body", "Soubor úspěšně stažen do %{path}"},
    {"cs", "connections.download_error", "Chyba při stahování"},
    {"cs", "connections.upload_error", "Chyba při nahrávání"},
    {"de", "connections.download_complete", "Download abgeschlossen"},
    {"de", "connections.download_success_body", "Datei erfolgreich nach %{path} heruntergeladen"},
    {"de", "connections.download_error", "Download-Fehler"},
    {"de", "connections.upload_error", "Upload-Fehler"},
    {"en", "connections.download_complete", "Download Complete"},
    {"en", "connections.download_success_body", "Successfully downloaded file to %{path}"},
    {"en", "connections.download_error", "Download Error"},
    {"en", "connections.upload_error", "Upload Error"},
    {"es", "connections.download_complete", "Descarga completada"},
    {"es", "connections.download_success_body", "Archivo descargado con éxito en %{path}"},
    {"es", "connections.download_error", "Error de descarga"},
    {"es", "connections.upload_error", "Error de subida"},
    {"fr", "connections.download_complete", "Téléchargement terminé"},
    {"fr", "connections.download_success_body", "Fichier téléchargé avec succès dans %{path}"},
    {"fr", "connections.download_error", "Erreur de téléchargement"},
    {"fr", "connections.upload_error", "Erreur de téléversement"},
    {"hu", "connections.download_complete", "Letöltés befejeződött"},
    {"hu", "connections.download_success_body", "Fájl sikeresen letöltve ide: %{path}"},
    {"hu", "connections.download_error", "Letöltési hiba"},
    {"hu", "connections.upload_error", "Feltöltési hiba"},
    {"it", "connections.download_complete", "Download completato"},
    {"it", "connections.download_success_body", "File scaricato con successo in %{path}"},
    {"it", "connections.download_error", "Errore di download"},
    {"it", "connections.upload_error", "Errore di caricamento"},
    {"pl", "connections.download_complete", "Pobieranie zakończone"},
    {"pl", "connections.download_success_body", "Pomyślnie pobrano plik do %{path}"},
    {"pl", "connections.download_error", "Błąd pobierania"},
    {"pl", "connections.upload_error", "Błąd wysyłania"},
    {"ro", "connections.download_complete", "Descărcare finalizată"},
    {"ro", "connections.download_success_body", "Fișier descărcat cu succes în %{path}"},
    {"ro", "connections.download_error", "Eroare descărcare"},
    {"ro", "connections.upload_error", "Eroare încărcare"},
    {"ru", "connections.download_complete", "Скачивание завершено"},
    {"ru", "connections.download_success_body", "Файл успешно скачан в %{path}"},
    {"ru", "connections.download_error", "Ошибка скачивания"},
    {"ru", "connections.upload_error", "Ошибка загрузки"},
    {"sk", "connections.download_complete", "Sťahovanie dokončené"},
    {"sk", "connections.download_success_body", "Súbor úspešne stiahnutý do %{path}"},
    {"sk", "connections.download_error", "Chyba pri sťahovaní"},
    {"sk", "connections.upload_error", "Chyba pri nahrávaní"},
    {"sr", "connections.download_complete", "Преузимање завршено"},
    {"sr", "connections.download_success_body", "Датотека је успешно преузета на %{path}"},
    {"sr", "connections.download_error", "Грешка при преузимању"},
    {"sr", "connections.upload_error", "Грешка при слању"},
    {"uk", "connections.download_complete", "Завантаження завершено"},
    {"uk", "connections.download_success_body", "Файл успішно завантажено в %{path}"},
    {"uk", "connections.download_error", "Помилка завантаження"},
    {"uk", "connections.upload_error", "Помилка передачі"},
    {"en", "common_forms.delete_service_text", "Are you sure you want to delete '%{name}'?"},
    {"en", "drives.offline_suffix", "%{name} (Offline)"},
    {"en", "editor.failed_read", "Failed to read file: %{error}"},
    {"en", "editor.failed_reload", "Failed to reload file from disk:\n%{error}"},
    {"en", "editor.failed_save", "Failed to save file:\n%{error}"},
    {"en", "find.confirm_delete_body", "Delete %{name} permanently?"},
    {"en", "find.starting_from", "Search starting from: <b>%{path}</b> (recursive)"},
    {"en", "find.status_completed", "Search completed. Found %{count} items."},
    {"en", "find.status_searching", "Searching in: %{dir}..."},
    {"en", "find.status_stopped", "Search stopped. Found %{count} items."},
    {"en", "fm.overall_progress_files", "Overall: (%{files_copied} of %{total_files} files)"},
    {"en", "fm.overall_progress_stats",
     "Overall: %{copied_size} of %{total_size} (%{files_copied} of %{total_files} files)"},
    {"en", "fm.scale_status", "Scale: %{files} files, %{dirs} folders (%{size})"},
    {"en", "fm.transferring_file", "Transferring: %{file}"},
    {"en", "help.error_loading", "Error loading help: %{error}"},
    {"en", "player.error", "Error: %{error}"},
    {"en", "player.install_failed_body",
     "Could not install required codecs: %{error}\n\nYou can install them manually using your system package manager."},
    {"en", "player.playing_status", "Playing: %{title}"},
    {"en", "player.read_error", "Read Error: %{error}"},
    {"en", "selector.mount_details_unavailable_body",
     "Device '%{device}' was mounted, but mount details are unavailable."},
    {"en", "selector.mount_failed_body", "Failed to mount device '%{device}':\n%{error}"},
    {"en", "selector.path_resolution_failed_body",
     "Could not resolve the local path for mounted device '%{device}'.\nURI: %{uri}"},
    {"en", "selector.tooltip_share_path_current", "Share Path (current: %{path})"},
    {"en", "service_settings.delete_service_text", "Are you sure you want to delete '%{name}'?"},
    {"en", "sidebar.on_peer", "on %{peer}"},
    {"en", "toolbar.eject_failed_body", "Failed to eject device '%{device}':\n%{error}"},
    {"en", "toolbar.mount_failed_body", "Failed to mount device '%{device}':\n%{error}"},
    {"en", "toolbar.path_resolution_failed_body", "Could not resolve path for device '%{device}'."},
    {"en", "toolbar.unmount_failed_body", "Failed to unmount device '%{device}':\n%{error}"},
    {"en", "ui_event_loop.download_complete_text", "File downloaded to:\n%{path}"},
    {"en", "ui_event_loop.md5_hash_label", "MD5 Hash: %{hash}"},
    {"en", "ui_event_loop.new_version_label", "New Version: v%{version}"},
    {"en", "ui_event_loop.reconnecting_attempt", "Reconnecting in %{timeout} seconds... (Attempt %{attempt})"},
    {"en", "ui_event_loop.update_ready_text", "Zandrel version for '%{os}' is ready."},
    {"en", "window.install_failed_dialog_text", "Failed to install GStreamer dependencies:\n\n%{error}"},
    {"en", "window.install_failed_title", "Installation failed: %{error}. Click to retry."},
    {"en", "window.update_notification", "Application has been updated to version %{version}."},
    {"en", "account.authorized_status", "Authorized in Zandrel Network"},
    {"en", "account.title", "Zandrel Account"},
    {"en", "help.default_title", "Varnolt Help"},
    {"en", "help.description", "Varnolt is a dual-pane file manager with P2P capability."},
    {"en", "help.title", "Help — Varnolt"},
    {"en", "main_window_title", "Varnolt - Dual-Pane P2P File Manager"},
    {"en", "settings.cat_zandrel", "Zandrel"},
    {"en", "window.connecting_title", "Connecting to Zandrel..."},
    {"en", "wizard.account_title", "Zandrel Account"},
    {"en", "wizard.restart_note", "Language changed — Varnolt will restart when you finish, to apply it."},
    {"en", "wizard.welcome_title", "Welcome to Varnolt"},
    {"en", "common_forms.port_ftp_placeholder", "Port (21)"},
    {"en", "common_forms.port_sftp_placeholder", "Port (22)"},
    {"en", "conn_manager.port_placeholder", "Port (default: 21 / 22)"},
    {"en", "conn_manager.tunnel_port_placeholder", "Tunnel Port (default: 22)"},
    {"en", "editor.format_ansi", "ANSI (Windows-1251)"},
    {"en", "find.status_completed_capped", "Search completed. Found 1000+ items (results capped)."},
    {"en", "window.port_in_use_title",
     "Offline mode without internet connection is not possible due to peer discovery limitations (port 8308 is already "
     "in use by another application)."},
    {"en", "window.back_to_dashboard", " Back to Dashboard"},
    {"en", "help.navigation_text",
     "Use arrow keys to navigate files and folders. Double click or press **Enter** to open folders or view/edit "
     "files, and press **Backspace** to go up one directory level."},
    {"en", "fm.overall_progress_start", "Overall progress: 0%"},
    {"de", "help.default_title", "Varnolt-Hilfe"},
    {"pl", "fm.overall_progress_start", "Całkowity postęp: 0%"},
    {"ru", "main_window_title", "Varnolt - Двухпанельный файловый менеджер P2P"},
    {"ro", "editor.failed_reload", "Eroare la reîncărcarea fișierului de pe disc:\n\n%{error}"},
    {"ru", "editor.failed_reload", "Не удалось перезагрузить файл с диска:\n%{error}"},
    {"be", "settings.cat_zandrel", "Zandrel"},
    {"bg", "settings.cat_zandrel", "Zandrel"},
    {"cs", "settings.cat_zandrel", "Zandrel"},
    {"de", "settings.cat_zandrel", "Zandrel"},
    {"es", "settings.cat_zandrel", "Zandrel"},
    {"fr", "settings.cat_zandrel", "Zandrel"},
    {"hu", "settings.cat_zandrel", "Zandrel"},
    {"it", "settings.cat_zandrel", "Zandrel"},
    {"pl", "settings.cat_zandrel", "Zandrel"},
    {"ro", "settings.cat_zandrel", "Zandrel"},
    {"ru", "settings.cat_zandrel", "Zandrel"},
    {"sk", "settings.cat_zandrel", "Zandrel"},
    {"sr", "settings.cat_zandrel", "Zandrel"},
    {"uk", "settings.cat_zandrel", "Zandrel"},
};

// Letters each locale writes beyond ASCII.
const std::map<std::string, std::u32string> kLetters = {
    {"be", U"абвгдеёжзйклмнопрстуўфхцчшыьэюяіАБВГДЕЁЖЗЙКЛМНОПРСТУЎФХЦЧШЫЬЭЮЯІ"},
    {"bg", U"абвгдежзийклмнопрстуфхцчшщъьюяАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЬЮЯ"},
    {"cs", U"áčďéěíňóřšťúůýžÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ"},
    {"de", U"äöüßÄÖÜ"},
    {"en", U""},
    {"es", U"áéíñóúüÁÉÍÑÓÚÜ"},
    {"fr", U"àâæçéèêëîïôœùûüÿÀÂÆÇÉÈÊËÎÏÔŒÙÛÜŸ"},
    {"hu", U"áéíóöőúüűÁÉÍÓÖŐÚÜŰ"},
    {"it", U"àèéìíîòóùúÀÈÉÌÍÎÒÓÙÚ"},
    {"pl", U"ąćęłńóśźżĄĆĘŁŃÓŚŹŻ"},
    {"ro", U"ăâîșțĂÂÎȘȚ"},
    {"ru", U"абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"},
    {"sk", U"áäčďéíĺľňóôŕšťúýžÁÄČĎÉÍĹĽŇÓÔŔŠŤÚÝŽ"},
    {"sr", U"абвгдђежзијклљмнњопрстћуфхцчџшАБВГДЂЕЖЗИЈКЛЉМНЊОПРСТЋУФХЦЧЏШ"},
    {"uk", U"абвгґдеєжзиіїйклмнопрстуфхцчшщьюяАБВГҐДЕЄЖЗИІЇЙКЛМНОПРСТУФХЦЧШЩЬЮЯ"},
};

// Words that stand in Latin letters inside Cyrillic texts: names, terms and key names.
const std::set<std::string> kLatinTerms = {
    "Varnolt", "Zandrel", "P2P", "SSH",       "FTP", "SFTP",  "WebDAV",  "URL",   "URI",       "MD5",
    "ANSI",    "Windows", "UTF", "GStreamer", "F1",  "F2",    "F3",      "F4",    "F5",        "F6",
    "F7",      "F8",      "F9",  "F10",       "Alt", "Shift", "Tab",     "Enter", "Backspace", "OK",
    "Unix",    "Hex",     "v",   "b",         "IP",  "Web",   "Premium", "HEX"};

// Keys whose text may equal the "en" text in another Latin locale: names, terms, key names.
const std::set<std::string> kSameAsEnglish = {"common.ok",
                                              "conn_manager.ok",
                                              "editor.ok",
                                              "selector.ok",
                                              "ui_event_loop.ok_btn",
                                              "window.ok_btn",
                                              "editor.format_ansi",
                                              "editor.format_utf8",
                                              "editor.format_hex",
                                              "help.key_alt_f7",
                                              "help.key_backspace",
                                              "help.key_f1",
                                              "help.key_f10",
                                              "help.key_f2",
                                              "help.key_f3",
                                              "help.key_f4",
                                              "help.key_f5",
                                              "help.key_f6",
                                              "help.key_f7",
                                              "help.key_f8",
                                              "help.key_f9",
                                              "help.key_shift_f4",
                                              "help.key_tab",
                                              "settings.cat_zandrel",
                                              "resources.terminal",
                                              "account.premium",
                                              "settings.cat_interface",
                                              "player.error",
                                              "editor.error_title",
                                              "fm.transfer_error",
                                              "header.web_access",
                                              "help.navigation",
                                              "settings.theme_default",
                                              "common_forms.host_placeholder",
                                              "editor.editor_title",
                                              "player.dir_prop_type",
                                              "settings.cat_transfer",
                                              "settings.restart_btn",
                                              "window.reset_btn",
                                              "editor.loading_title",
                                              "find.status_ready",
                                              "wizard.finish",
                                              "settings.list_row_size_normal",
                                              "common_forms.port_ftp_placeholder",
                                              "common_forms.port_sftp_placeholder",
                                              "editor.format_label",
                                              "f_buttons.f9",
                                              "find.hdr_name",
                                              "player.dir_prop_name",
                                              "editor.format_image",
                                              "find.hdr_date",
                                              "settings.cat_applications",
                                              "conn_manager.auth_password",
                                              "conn_manager.password_placeholder",
                                              "f_buttons.f7",
                                              "player.dir_prop_directory",
                                              "conn_manager.protocol"};

// The twelve keys that carry the product or the network name.
const std::map<std::string, std::string> kNamed = {{"account.authorized_status", "Zandrel"},
                                                   {"account.title", "Zandrel"},
                                                   {"help.default_title", "Varnolt"},
                                                   {"help.description", "Varnolt"},
                                                   {"help.title", "Varnolt"},
                                                   {"main_window_title", "Varnolt"},
                                                   {"settings.cat_zandrel", "Zandrel"},
                                                   {"ui_event_loop.update_ready_text", "Zandrel"},
                                                   {"window.connecting_title", "Zandrel"},
                                                   {"wizard.account_title", "Zandrel"},
                                                   {"wizard.restart_note", "Varnolt"},
                                                   {"wizard.welcome_title", "Varnolt"}};

// Texts with two line breaks where the "en" text has one.
const std::set<std::pair<std::string, std::string>> kDoubleBreaks = [] {
  // Built once at start-up: the eight keys for both "ro" and "sr", plus one for "sk", give 17
  // pairs whose single line breaks become double.
  std::set<std::pair<std::string, std::string>> out;
  for (const char* key :
       {"editor.failed_reload", "editor.failed_save", "selector.mount_failed_body",
        "selector.path_resolution_failed_body", "toolbar.eject_failed_body", "toolbar.mount_failed_body",
        "toolbar.unmount_failed_body", "ui_event_loop.download_complete_text"}) {
    out.emplace("ro", key);
    out.emplace("sr", key);
  }
  out.emplace("sk", "selector.path_resolution_failed_body");
  return out;
}();

// Decodes UTF-8 into code points, reporting through ok whether the text was well formed. The lead
// byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx four. Any
// other lead byte, or a sequence running past the end, stops with ok false and returns what was
// decoded so far.
std::u32string decode(std::string_view s, bool& ok) {
  std::u32string out;
  ok = true;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      ok = false;
      return out;
    }
    // Keeps the lead byte's payload bits: 0x7F >> n is 0x1F for two bytes, 0x0F for three and 0x07
    // for four. For "é" (bytes C3 A9) this leaves 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      // A continuation byte must have the form 10xxxxxx; a wrong one clears ok, but decoding goes
      // on.
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Returns placeholder names in order of appearance, so a translation that reorders them fails
// against the key's list. Names are only lower-case letters and underscores.
std::vector<std::string> placeholders_in(std::string_view text) {
  std::vector<std::string> out;
  static const std::regex re(R"(%\{([a-z_]*)\})");
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::string without_placeholders(std::string_view text) {
  static const std::regex re(R"(%\{[a-z_]*\})");
  // Each placeholder becomes a space, so the text on either side cannot join into one word or
  // number.
  return std::regex_replace(std::string(text), re, " ");
}

// Digit runs outside placeholders, sorted so a translation may place them in another order. "Port
// (default: 21 / 22)" yields {"21", "22"} either way. Sorting as strings is enough because only
// equality is checked.
std::vector<std::string> numbers_in(std::string_view text) {
  std::vector<std::string> out;
  static const std::regex re(R"([0-9]+)");
  const std::string s = without_placeholders(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  std::sort(out.begin(), out.end());
  return out;
}

// Lengths of the runs of line breaks, in order.
std::vector<std::size_t> break_runs(std::string_view text) {
  std::vector<std::size_t> out;
  // "a\n\nb\nc" gives {2, 1}: each run of consecutive breaks is measured whole, and i jumps past
  // it.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\n') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] == '\n') ++j;
    out.push_back(j - i);
    i = j;
  }
  return out;
}

// Counts non-overlapping occurrences, since the search resumes after each match; "****" holds two
// "**".
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// The example endpoint in an "en" text: what stands after "e.g. " up to the closing parenthesis.
std::string endpoint_of(std::string_view en) {
  // The start is just past "e.g. " and the end is the last ')'. For "Host (e.g. a.example.com)"
  // this gives "a.example.com".
  const auto start = en.find("e.g. ") + 5;
  return std::string(en.substr(start, en.rfind(')') - start));
}

using Table = std::map<std::string, std::map<std::string, std::string>>;  // locale -> key -> text

// The compiled rows indexed by locale, then by key, built on first use and kept for the whole run.
// Each locale owns the slice of count rows that starts at first.
const Table& table() {
  static const Table t = [] {
    Table out;
    for (const auto& loc : rows::locales())
      for (const auto& row : rows::rows().subspan(loc.first, loc.count))
        out[std::string(loc.code)][std::string(rows::key_of(row))] = std::string(rows::text_of(row));
    return out;
  }();
  return t;
}

std::map<std::string, std::vector<std::string>> key_placeholders() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& k : rows::keys()) {
    std::vector<std::string> names;
    // Each key carries its placeholder names as one comma-joined string: "path,name" splits into
    // {"path", "name"}, and an empty string gives no names because the loop never runs.
    const auto joined = rows::placeholders_of(k);
    for (std::size_t pos = 0; pos < joined.size();) {
      auto end = joined.find(',', pos);
      if (end == std::string_view::npos) end = joined.size();
      names.emplace_back(joined.substr(pos, end - pos));
      pos = end + 1;
    }
    out[std::string(rows::key_of(k))] = names;
  }
  return out;
}

TEST(TextTableData, Shape) {
  std::vector<std::string> codes;
  for (const auto& loc : rows::locales()) codes.emplace_back(loc.code);
  // The codes must appear exactly in kLocales order.
  EXPECT_EQ(codes, kLocales);
  // 6569 rows are two full locales of 444 plus thirteen of 437: 888 + 5681.
  EXPECT_EQ(rows::rows().size(), 6569u);
  EXPECT_EQ(rows::keys().size(), 444u);

  std::string previous;
  std::size_t dotless = 0;
  // A dotted key is a lower-case section, a dot, and a name whose words may hold digits after
  // their first letter. A plain key has no dot and no digits, and exactly five keys are plain.
  static const std::regex dotted(R"([a-z]+(_[a-z]+)*\.[a-z][a-z0-9]*(_[a-z][a-z0-9]*)*)");
  static const std::regex plain(R"([a-z]+(_[a-z]+)*)");
  for (const auto& k : rows::keys()) {
    const std::string key(rows::key_of(k));
    EXPECT_GE(key.size(), 5u) << key;
    EXPECT_LE(key.size(), 42u) << key;
    EXPECT_TRUE(std::regex_match(key, dotted) || std::regex_match(key, plain)) << key;
    dotless += key.find('.') == std::string::npos;
    // Strictly ascending, so keys are unique and sorted in byte order.
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ(dotless, 5u);

  std::size_t with_placeholders = 0;
  for (const auto& [key, names] : key_placeholders()) with_placeholders += !names.empty();
  // Exactly thirty-eight keys carry placeholders.
  EXPECT_EQ(with_placeholders, 38u);

  for (const auto& loc : rows::locales()) {
    const std::string code(loc.code);
    const bool full = code == "en" || code == "ru";
    // Only "en" and "ru" have all 444 keys. Each other locale has 437, and none of them may hold a
    // kEnRuOnly key.
    EXPECT_EQ(loc.count, full ? 444u : 437u) << code;
    std::string prev;
    for (const auto& row : rows::rows().subspan(loc.first, loc.count)) {
      const std::string key(rows::key_of(row));
      EXPECT_LT(prev, key) << code;  // ascending and unique
      prev = key;
      if (!full) {
        EXPECT_FALSE(kEnRuOnly.contains(key)) << code << " " << key;
      }
    }
  }
}

TEST(TextTableData, QuotedTextsByteForByte) {
  // A missing locale or key stops that case; a present text must equal the quoted bytes.
  for (const auto& q : kQuoted) {
    const auto loc = table().find(q.locale);
    ASSERT_NE(loc, table().end()) << q.locale;
    const auto text = loc->second.find(q.key);
    ASSERT_NE(text, loc->second.end()) << q.locale << " " << q.key;
    EXPECT_EQ(text->second, q.text) << q.locale << " " << q.key;
  }
}

TEST(TextTableData, EveryTextKeepsTheRules) {
  const auto placeholders = key_placeholders();
  // Every locale is compared against "en"; at() throws if "en" lacks a key that another locale
  // has.
  const auto& en = table().at("en");
  for (const auto& [code, texts] : table()) {
    const bool cyrillic = kCyrillic.contains(code);
    const std::u32string& letters = kLetters.at(code);
    // Counts this locale's texts that equal "en", for the cap checked after the loop.
    std::size_t same_as_en = 0;
    for (const auto& [key, text] : texts) {
      // Every failure message names the locale, the key and the text.
      const std::string where = code + " " + key + ": " + text;
      bool utf8 = false;
      const auto cps = decode(text, utf8);
      // The text must be valid UTF-8 before any code-point rule below means anything.
      ASSERT_TRUE(utf8) << where;
      EXPECT_GE(text.size(), 2u) << where;
      // Lengths are in bytes, not characters: 2 to 434.
      EXPECT_LE(text.size(), 434u) << where;
      EXPECT_NE(text, key) << where;
      // Only this key starts with exactly one space; every other text may not start with one, and
      // no text may end with one.
      if (key == "window.back_to_dashboard") {
        EXPECT_TRUE(text.size() > 1 && text[0] == ' ' && text[1] != ' ') << where;
      } else {
        EXPECT_NE(text.front(), ' ') << where;
      }
      EXPECT_NE(text.back(), ' ') << where;
      // No backslash, tab or carriage return may appear anywhere, so line breaks are plain \n
      // only.
      EXPECT_EQ(text.find_first_of("\\\t\r"), std::string::npos) << where;

      // Placeholders must match the key's own list, name for name and in the same order.
      EXPECT_EQ(placeholders_in(text), placeholders.at(key)) << where;
      const std::string bare = without_placeholders(text);
      EXPECT_EQ(bare.find_first_of("{}"), std::string::npos) << where;
      // A double quote is required in the "en" settings.desc_new_tab_focus text and forbidden in
      // every other text.
      EXPECT_EQ(bare.find('"') == std::string::npos, !(code == "en" && key == "settings.desc_new_tab_focus")) << where;

      for (const char32_t cp : cps) {
        if (cp < 0x80) continue;
        // A non-ASCII code point must be one of the locale's own letters, an em dash or an arrow.
        // Guillemets are allowed only in be, ru and uk, and the inverted question and exclamation
        // marks only in es, so "en" may use no letters beyond ASCII.
        const bool ok = letters.find(cp) != std::u32string::npos || cp == U'—' || cp == U'→' ||
                        ((cp == U'«' || cp == U'»') && (code == "be" || code == "ru" || code == "uk")) ||
                        ((cp == U'¿' || cp == U'¡') && code == "es");
        EXPECT_TRUE(ok) << where << " U+" << std::hex << static_cast<unsigned>(cp);
      }
      if (cyrillic) {
        // Latin letters only in the listed names and terms, URLs and host names aside.
        static const std::regex endpoint(R"([a-z]+://[^ )]*|[a-z]+\.example\.com|<b>|</b>)");
        const std::string rest = std::regex_replace(bare, endpoint, " ");
        // A word is a run of letters and digits holding at least one letter, so "F10" is one word
        // while a lone "2" is none.
        static const std::regex word(R"([A-Za-z0-9]*[A-Za-z][A-Za-z0-9]*)");
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), word); it != std::sregex_iterator(); ++it) {
          EXPECT_TRUE(kLatinTerms.contains(it->str())) << where << " [" << it->str() << "]";
        }
        bool has_cyrillic = false;
        for (const char32_t cp : cps) has_cyrillic |= cp >= 0x400 && cp <= 0x4FF;
        // A text made only of ASCII letters, digits, plus signs, parentheses, spaces and hyphens
        // may be all Latin. Any other Cyrillic-locale text needs at least one letter in
        // U+0400–U+04FF.
        if (!std::regex_match(bare, std::regex(R"([A-Za-z0-9+() -]+)"))) {
          EXPECT_TRUE(has_cyrillic) << where;
        }
      }

      const std::string& en_text = en.at(key);
      // The numbers must match the "en" text as sorted lists, so none may be dropped, added or
      // changed.
      EXPECT_EQ(numbers_in(text), numbers_in(en_text)) << where;
      // For the listed pairs, each single break in the "en" text becomes two while longer runs
      // stay. An "en" pattern of {1, 2} is thus expected as {2, 2}.
      auto runs = break_runs(en_text);
      if (kDoubleBreaks.contains({code, key}))
        for (auto& r : runs) r = r == 1 ? 2 : r;
      EXPECT_EQ(break_runs(text), runs) << where;

      // The twelve named keys must contain their name, and every other text must contain neither
      // name.
      const auto named = kNamed.find(key);
      if (named != kNamed.end()) {
        EXPECT_NE(text.find(named->second), std::string::npos) << where;
      } else {
        EXPECT_EQ(text.find("Varnolt"), std::string::npos) << where;
        EXPECT_EQ(text.find("Zandrel"), std::string::npos) << where;
      }
      // The bold path appears only in find.starting_from, exactly once, and is the only bold tag.
      // "**" appears only in help.navigation_text, four times, wrapping two key names.
      EXPECT_EQ(count(text, "<b>%{path}</b>"), key == "find.starting_from" ? 1u : 0u) << where;
      EXPECT_EQ(count(text, "<b>"), key == "find.starting_from" ? 1u : 0u) << where;
      EXPECT_EQ(count(text, "**"), key == "help.navigation_text" ? 4u : 0u) << where;
      // "f_buttons.f" has 11 characters, so substr(11) starts at the number. A key
      // "f_buttons.f10_x" gives "10", and its text must start with "F10 "; a key with no
      // underscore keeps the whole rest.
      if (key.starts_with("f_buttons.f")) {
        std::string number = key.substr(11);
        number = number.substr(0, number.find('_'));
        const std::string fkey = "F" + number + " ";
        EXPECT_TRUE(text.starts_with(fkey)) << where;
      }
      // The progress start text must end in "0%", as in the quoted "en" and "pl" texts.
      if (key == "fm.overall_progress_start") {
        EXPECT_TRUE(text.ends_with("0%")) << where;
      }
      // URL placeholders and connection host texts must keep the "en" example endpoint unchanged.
      if (key.ends_with("url_placeholder") || key.starts_with("conn_manager.host_")) {
        EXPECT_NE(text.find(endpoint_of(en_text)), std::string::npos) << where;
      }

      // A translation identical to "en" is allowed only for the listed keys, and at most 40 times
      // per locale.
      if (code != "en" && text == en_text) {
        ++same_as_en;
        EXPECT_TRUE(kSameAsEnglish.contains(key)) << where;
      }
    }
    EXPECT_LE(same_as_en, 40u) << code;
  }
}

TEST(TextTableData, PerLocaleDetails) {
  for (const auto& [code, texts] : table()) {
    // The generic and the FTP host placeholders must read the same in every locale.
    EXPECT_EQ(texts.at("conn_manager.host_placeholder"), texts.at("conn_manager.host_ftp_placeholder")) << code;
    const auto& nav = texts.at("help.navigation_text");
    // Exactly two bold runs: each ** pair wraps at least one non-star character, and no star
    // appears anywhere else.
    static const std::regex two_keys(R"([^*]*\*\*[^*]+\*\*[^*]*\*\*[^*]+\*\*[^*]*)");
    EXPECT_TRUE(std::regex_match(nav, two_keys)) << code << ": " << nav;
  }
  const auto& de = table().at("de");
  // The German key names must be bolded as translated words.
  EXPECT_NE(de.at("help.navigation_text").find("**Eingabetaste**"), std::string::npos);
  EXPECT_NE(de.at("help.navigation_text").find("**Rücktaste**"), std::string::npos);
  // German example markers use "(z. B. " with its spaces.
  for (const char* key : {"common_forms.webdav_url_placeholder", "conn_manager.host_placeholder",
                          "conn_manager.host_sftp_placeholder", "conn_manager.webdav_url_placeholder"})
    EXPECT_NE(de.at(key).find("(z. B. "), std::string::npos) << key;
  // The Hungarian welcome title must end with the name carrying the suffix "ben".
  EXPECT_TRUE(table().at("hu").at("wizard.welcome_title").ends_with("Varnoltben"));
  EXPECT_NE(table().at("ru").at("settings.desc_new_tab_focus").find("«+»"), std::string::npos);
  // In be and ru, the two add_service texts must differ from each other.
  for (const char* code : {"be", "ru"})
    EXPECT_NE(table().at(code).at("common_forms.add_service"), table().at(code).at("service_settings.add_service"))
        << code;
}

}  // namespace
