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
export const RefreshIcon = () => (
  <Icon size={14}>
    <path d="M13 8a5 5 0 1 1-1.5-3.6" />
    <path d="M13 2.5v3h-3" />
  </Icon>
);

export const CrossIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M4 4l8 8M12 4l-8 8" />
  </Icon>
);

export const CopyIcon = () => (
  <Icon size={14}>
    <rect x="5.5" y="5.5" width="8" height="8" rx="1.2" />
    <path d="M10.5 5.5V3.7a1.2 1.2 0 0 0-1.2-1.2H3.7a1.2 1.2 0 0 0-1.2 1.2v5.6a1.2 1.2 0 0 0 1.2 1.2h1.8" />
  </Icon>
);

export const CameraIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M2.5 5.5h2.2l1.1-1.8h4.4l1.1 1.8h2.2v7h-11z" />
    <circle cx="8" cy="8.8" r="2.2" />
  </Icon>
);

export const UploadIcon = () => (
  <Icon size={14}>
    <path d="M8 10V2.5M5 5.5l3-3 3 3" />
    <path d="M2.5 9.5v3.5h11V9.5" />
  </Icon>
);

export const EraserIcon = () => (
  <Icon size={14}>
    <path d="M6 13.5l-3.2-3.2a1 1 0 0 1 0-1.4L8.9 2.8a1 1 0 0 1 1.4 0l2.9 2.9a1 1 0 0 1 0 1.4L6.9 13.5z" />
    <path d="M5.5 6.2l4.3 4.3M6 13.5h7.5" />
  </Icon>
);

export const TickedBoxIcon = () => (
  <Icon size={14}>
    <rect x="2.5" y="2.5" width="11" height="11" rx="1.5" />
    <path d="M5 8.2l2 2 4-4.4" />
  </Icon>
);

export const CrossedBoxIcon = () => (
  <Icon size={14}>
    <rect x="2.5" y="2.5" width="11" height="11" rx="1.5" />
    <path d="M5.5 5.5l5 5M10.5 5.5l-5 5" />
  </Icon>
);

export const PinIcon = ({ filled = false }: { filled?: boolean }) => (
  <Icon size={14}>
    <path d="M6 2.5h4l-.6 4 2.6 2.5H4l2.6-2.5z" fill={filled ? "currentColor" : "none"} />
    <path d="M8 9v4.5" />
  </Icon>
);

export const PencilIcon = () => (
  <Icon size={14}>
    <path d="M10.5 2.8l2.7 2.7-7.7 7.7-3.3.6.6-3.3z" />
    <path d="M9.2 4.1l2.7 2.7" />
  </Icon>
);

export const BinIcon = () => (
  <Icon size={14}>
    <path d="M2.8 4.2h10.4M6.3 4.2V2.6h3.4v1.6" />
    <path d="M4 4.2l.7 9.2h6.6l.7-9.2" />
    <path d="M6.6 6.8v4.2M9.4 6.8v4.2" />
  </Icon>
);

/** The "⌗" of the Browser: the machine's fonts may not have the character. */
export const ViewDataIcon = ({ size = 14 }: { size?: number }) => (
  <Icon size={size}>
    <path d="M6 2.5v11M10 2.5v11M2.5 6h11M2.5 10h11" />
  </Icon>
);
