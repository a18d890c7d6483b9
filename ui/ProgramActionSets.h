#pragma once

class ActionSetToolBar;

// Adds every action set the program's forms use, in the order their buttons
// appear. Called once at start-up, before any form can take the focus.
void AddProgramActionSets(ActionSetToolBar* bar);
