#pragma once
// The page the window shows while the program starts: held in the program itself, because no
// server exists yet to fetch anything from.

namespace larkmoor::desktop {

// The product's mark, drawn inline at 76 x 76 (the same drawing as resources/icons/larkmoor.svg).
inline constexpr const char* LOADING_HTML = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Larkmoor</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; }
body {
  display: flex; flex-direction: column; align-items: center; justify-content: center;
  height: 100vh; gap: 28px;
  background: #faf8f5; color: #181614;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
}
.logo { width: 76px; height: 76px; line-height: 0; }
.title { font-size: 24px; font-weight: 700; letter-spacing: -0.5px; }
.spinner {
  width: 36px; height: 36px; border-radius: 50%;
  border: 3px solid #e3ddd4; border-top-color: #d2500f;
  animation: turn 0.8s linear infinite;
}
.subtitle { font-size: 14px; color: #8f867c; }
@keyframes turn { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div class="logo"><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="76" height="76" aria-hidden="true">
<clipPath id="lm-tile"><rect width="64" height="64" rx="15"/></clipPath>
<g clip-path="url(#lm-tile)">
<rect width="64" height="64" fill="#d2500f"/>
<circle cx="38" cy="38" r="13" fill="#faf8f5"/>
<path d="M0 43C11 35 21 47 33 41S54 33 64 40V64H0Z" fill="#181614"/>
<path d="M13 21q5.5-6 11 0q5.5-6 11 0" fill="none" stroke="#faf8f5" stroke-width="3.4" stroke-linecap="round" stroke-linejoin="round"/>
</g>
</svg></div>
<div class="title">Larkmoor</div>
<div class="spinner" role="progressbar" aria-label="Loading"></div>
<div class="subtitle">Loading AI models...</div>
</body>
</html>
)HTML";

}  // namespace larkmoor::desktop
