export {
	default as Button,
	buttonClasses,
	type ButtonProps,
	type ButtonSize,
	type ButtonVariant
} from './button.svelte';
