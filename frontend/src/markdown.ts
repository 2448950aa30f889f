import { marked } from 'marked';
import DOMPurify from 'dompurify';

// Answers come from an outside service: the markdown is rendered to HTML and sanitised before it
// reaches the DOM. Links never navigate the overlay (clicks are routed to the system browser).
let hooked = false;
function hook() {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      node.setAttribute('rel', 'noopener noreferrer');
      node.setAttribute('target', '_blank');
    }
  });
}

const CARET = '<span class="caret" aria-hidden="true"></span>';

export function renderMarkdown(text: string, caret = false): string {
  hook();
  const html = marked.parse(text, { async: false, gfm: true, breaks: false }) as string;
  let clean = DOMPurify.sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed', 'img', 'svg', 'math'],
    FORBID_ATTR: ['style', 'id', 'class'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
  });
  if (caret) {
    // The caret sits at the end of the last block of text.
    const m = /(<\/(?:p|li|h[1-6]|td|code|blockquote)>\s*(?:<\/(?:ul|ol|pre|table|tbody|tr|blockquote)>\s*)*)$/.exec(clean);
    clean = m ? clean.slice(0, m.index) + CARET + clean.slice(m.index) : clean + CARET;
  }
  return clean;
}
