// Line icons drawn with the current text colour.
import type { ComponentChildren } from "preact";

function Icon({ size, children }: { size: number; children: ComponentChildren }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.4"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const MinimizeIcon = () => (
  <Icon size={12}>
    <path d="M2.5 8h11" />
  </Icon>
);

export const MaximizeIcon = () => (
  <Icon size={12}>
    <rect x="2.5" y="2.5" width="11" height="11" rx="1" />
  </Icon>
);

export const RestoreIcon = () => (
  <Icon size={12}>
    <rect x="2.5" y="5.5" width="8" height="8" rx="1" />
    <path d="M5.5 5.5V3.5a1 1 0 0 1 1-1h6a1 1 0 0 1 1 1v6a1 1 0 0 1-1 1h-2" />
  </Icon>
);

export const CloseIcon = () => (
  <Icon size={12}>
    <path d="M3 3l10 10M13 3L3 13" />
  </Icon>
);

export const LinkIcon = ({ size = 12 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M6.5 9.5l3-3" />
    <path d="M7.2 4.6l1.3-1.3a2.6 2.6 0 0 1 3.7 3.7l-1.3 1.3" />
    <path d="M8.8 11.4l-1.3 1.3a2.6 2.6 0 0 1-3.7-3.7l1.3-1.3" />
  </Icon>
);

export const BrokenLinkIcon = ({ size = 12 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M7.2 4.6l1.3-1.3a2.6 2.6 0 0 1 3.7 3.7l-1.3 1.3" />
    <path d="M8.8 11.4l-1.3 1.3a2.6 2.6 0 0 1-3.7-3.7l1.3-1.3" />
    <path d="M2 2l2 2M14 14l-2-2M2.5 6h1.5M12 10h1.5" />
  </Icon>
);

export const CaretIcon = () => (
  <Icon size={13}>
    <path d="M4.5 6.5L8 10l3.5-3.5" />
  </Icon>
);

export const CheckIcon = () => (
  <Icon size={13}>
    <path d="M3.5 8.5l3 3 6-7" />
  </Icon>
);
