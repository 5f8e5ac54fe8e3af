// The task bridge tool; its verbs arrive with the terminal-task notifications.

int main() { return 64; }
