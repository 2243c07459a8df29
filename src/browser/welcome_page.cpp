// The browser's first page: built in memory, in the user's language and theme.
#include "src/browser/scripts.hpp"

#include "mavo_base/hash/base64.hpp"

namespace mavo_agent_lib::browser {

namespace {

// Two placeholders are filled in before use: __LANG__ occurs once, in the script, and __THEME__
// twice, in the html tag and in the script. The body already holds the English texts; the script
// overwrites them by element id, so an id and its key in both translation tables must stay equal.
// The tables are set through textContent, which parses no markup: they say "Simple & Fast" where
// the body needs "&amp;". :root and [data-theme="dark"] have equal weight in CSS, so the dark rule
// wins only because it comes second.
const std::string_view kWelcomeTemplate = R"HTML(<!DOCTYPE html>
<html lang="en" data-theme="__THEME__">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Tarnel</title>
<style>
:root, [data-theme="light"] { --bg-color:#f8f9fa; --text-color:#1a1a2e; --card-bg:#ffffff; --card-border:#e0e0e0; --accent-color:#6366f1; --muted-color:#6b7280; --warning-bg:#fef3c7; --warning-border:#f59e0b; --warning-text:#92400e; }
[data-theme="dark"] { --bg-color:#1a1a2e; --text-color:#f8f9fa; --card-bg:#252542; --card-border:#3d3d5c; --accent-color:#818cf8; --muted-color:#9ca3af; --warning-bg:#422006; --warning-border:#d97706; --warning-text:#fcd34d; }
* { box-sizing: border-box; }
body { margin:0; min-height:100vh; padding:20px; display:flex; flex-direction:column; align-items:center; justify-content:center; background:var(--bg-color); color:var(--text-color); font-family:-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Noto Sans", "Noto Sans CJK SC", sans-serif; transition:background-color 0.3s, color 0.3s; }
.header { text-align:center; margin-bottom:20px; }
.logo { font-size:32px; }
#title { font-size:28px; font-weight:700; margin:6px 0; background:linear-gradient(135deg, var(--accent-color), #a855f7); -webkit-background-clip:text; background-clip:text; color:transparent; }
#subtitle { color:var(--muted-color); margin:0; }
.warning { max-width:800px; background:var(--warning-bg); border:1px solid var(--warning-border); color:var(--warning-text); border-radius:10px; padding:12px 16px; margin-bottom:20px; }
.features { display:grid; grid-template-columns:repeat(3, 1fr); gap:16px; max-width:900px; width:100%; }
@media (max-width:768px) { .features { grid-template-columns:repeat(2, 1fr); } }
@media (max-width:480px) { .features { grid-template-columns:1fr; } }
.card { background:var(--card-bg); border:1px solid var(--card-border); border-radius:10px; padding:16px; text-align:center; transition:transform 0.2s, box-shadow 0.2s; }
.card:hover { transform:translateY(-2px); box-shadow:0 4px 12px rgba(0,0,0,0.12); }
.icon { font-size:24px; }
.card h3 { margin:8px 0 4px; font-size:15px; }
.card p { margin:0; font-size:13px; color:var(--muted-color); }
.footer { margin-top:20px; color:var(--muted-color); font-size:13px; }
</style>
</head>
<body>
<div class="header"><div class="logo">🤖</div><h1 id="title">Tarnel</h1><p id="subtitle">Your AI-Powered Assistant</p></div>
<div class="warning"><span id="warning-text">⚠️ For powerful functionality, the agent has no permission restrictions. Make sure skills and conversations do not instruct it to perform destructive operations on your data or system.</span></div>
<div class="features">
<div class="card"><div class="icon">🌐</div><h3 id="feature1-title">Browser Agent</h3><p id="feature1-desc">Browse websites, interact with pages and extract data through natural-language commands.</p></div>
<div class="card"><div class="icon">💬</div><h3 id="feature2-title">Feishu Integration</h3><p id="feature2-desc">Connect to Feishu/Lark for team communication and collaboration.</p></div>
<div class="card"><div class="icon">⏰</div><h3 id="feature3-title">Scheduled Tasks</h3><p id="feature3-desc">Automate repetitive tasks with flexible scheduling and triggers.</p></div>
<div class="card"><div class="icon">🧩</div><h3 id="feature4-title">Built-in Skills</h3><p id="feature4-desc">One-click skill activation without complex configuration.</p></div>
<div class="card"><div class="icon">⚡</div><h3 id="feature5-title">Simple &amp; Fast</h3><p id="feature5-desc">Start in seconds with minimal setup and fast response.</p></div>
<div class="card"><div class="icon">🎨</div><h3 id="feature6-title">Multi-language &amp; Themes</h3><p id="feature6-desc">Several languages and dark/light themes.</p></div>
</div>
<div class="footer"><span id="footer-text">Enter a URL above or use the snapshot button to interact with pages.</span></div>
<script>
const translations = {
  en: {
    "title": "Tarnel", "subtitle": "Your AI-Powered Assistant",
    "warning-text": "⚠️ For powerful functionality, the agent has no permission restrictions. Make sure skills and conversations do not instruct it to perform destructive operations on your data or system.",
    "feature1-title": "Browser Agent", "feature1-desc": "Browse websites, interact with pages and extract data through natural-language commands.",
    "feature2-title": "Feishu Integration", "feature2-desc": "Connect to Feishu/Lark for team communication and collaboration.",
    "feature3-title": "Scheduled Tasks", "feature3-desc": "Automate repetitive tasks with flexible scheduling and triggers.",
    "feature4-title": "Built-in Skills", "feature4-desc": "One-click skill activation without complex configuration.",
    "feature5-title": "Simple & Fast", "feature5-desc": "Start in seconds with minimal setup and fast response.",
    "feature6-title": "Multi-language & Themes", "feature6-desc": "Several languages and dark/light themes.",
    "footer-text": "Enter a URL above or use the snapshot button to interact with pages."
  },
  zh: {
    "title": "Tarnel", "subtitle": "您的 AI 智能助手",
    "warning-text": "⚠️ 为了提供强大的功能，智能体没有权限限制。请确保技能和对话不会指示它对数据或系统执行破坏性操作。",
    "feature1-title": "浏览器智能体", "feature1-desc": "通过自然语言指令浏览网站、操作页面并提取数据。",
    "feature2-title": "飞书集成", "feature2-desc": "连接飞书/Lark，进行团队沟通与协作。",
    "feature3-title": "定时任务", "feature3-desc": "通过灵活的调度和触发自动完成重复性任务。",
    "feature4-title": "内置技能", "feature4-desc": "一键启用技能，无需复杂配置。",
    "feature5-title": "简单快速", "feature5-desc": "几秒内启动，设置简单，响应迅速。",
    "feature6-title": "多语言与主题", "feature6-desc": "支持多种语言以及深色/浅色主题。",
    "footer-text": "在上方输入网址，或使用快照按钮与页面交互。"
  }
};
function applyLanguage(lang) {
  const table = translations[lang] || translations.en;
  for (const id of Object.keys(table)) {
    const el = document.getElementById(id);
    if (el) el.textContent = table[id];
  }
  document.documentElement.lang = lang;
}
function applyTheme(theme) {
  if (theme === "dark" || theme === "light") document.documentElement.setAttribute("data-theme", theme);
}
const lang = '__LANG__' || ((navigator.language || "").split("-")[0]) || "en";
const theme = '__THEME__';
applyLanguage(lang);
applyTheme(theme);
</script>
</body>
</html>
)HTML";

// Changes the text in place, left to right. `from` must not be empty: an empty pattern is found at
// every position and the loop would not end. Neither view may point into `text`, since both are
// read again after the text has been changed.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" ends instead of growing forever. With "__THEME__" (9
    // characters) found at 40 and "dark" put in, the next search starts at 44, the first character
    // after the insertion.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// The result is a complete address that carries the whole page, so showing it needs no file and no
// server. The choice of language and theme is completed in the page by its own script, which also
// handles values it has no table or colours for.
std::string welcome_page_html(std::string_view language, std::string_view theme) {
    // A copy for each call: the template is constant and must keep its placeholders for the next
    // one.
    std::string page(kWelcomeTemplate);
    // The script takes this value whole: "zh" selects the Chinese table, while "zh-CN" has no
    // table and shows English, though the document's lang attribute still becomes "zh-CN". An
    // empty language makes the script use the first part of navigator.language instead, where
    // "zh-CN" does give "zh".
    replace_all(page, "__LANG__", language);
    // Filling the html tag too gives the page its colours before the script runs. A value other
    // than "dark" or "light" is ignored by applyTheme and matches no data-theme rule, so the light
    // colours of :root apply.
    replace_all(page, "__THEME__", theme);
    // Base64 keeps the page's own characters out of the address: a plain "#", as in its colour
    // values, would start the fragment and cut the page off there. Every 3 bytes become 4
    // characters ("<!D" gives "PCFE"), so the address is about a third longer than the page. The
    // address names no charset; the page's meta tag declares UTF-8, which the Chinese texts and
    // the icons need.
    return "data:text/html;base64," + mavo_base::hash::base64_encode(page);
}

}  // namespace mavo_agent_lib::browser
